// Vault key, installation salt and session tokens over a real (in-memory or file) credential store.
#include "secure_store/secure_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using platform::CredentialErrorKind;

// An empty string passes, since all_of over no characters is true, so both callers check the
// length as well.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// SetUp makes mem_ the store behind the secure_store calls below, so tests can count its writes
// and make it fail. GoogleTest builds a new fixture for each test, so no entry or count carries
// over from another.
class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_credential_store(mem_); }
  void TearDown() override { platform::set_credential_store(nullptr); }
  // Must stay above db_, whose initialiser calls home_.path(): members are initialised in the
  // order of their declaration.
  test::TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> mem_ = platform::make_in_memory_credential_store();
  std::filesystem::path db_ = home_.path() / "zembra.db";  // no database: keys may be created
};

TEST_F(SecureStoreTest, VaultKeyIsCreatedOnlyWhenMissingOrShorterThan64Bytes) {
  struct Case {
    std::optional<std::string> stored;
    bool replaced;
  } cases[] = {
      {std::nullopt, true},
      {std::string(63, 'a'), true},
      {std::string(64, 'A'), false},           // not tested for hex or case: kept
      {std::string(100, 'z'), false},
      {"", true},
  };
  for (const auto& c : cases) {
    secure_store::delete_entry("vault-key");
    if (c.stored) ASSERT_TRUE(secure_store::set_entry("vault-key", *c.stored));
    auto outcome = secure_store::get_or_create_vault_key(db_);
    auto now = secure_store::get_entry("vault-key");
    ASSERT_TRUE(now);
    if (c.replaced) {
      EXPECT_EQ(outcome, secure_store::VaultKeyOutcome::Created);
      EXPECT_EQ(now->size(), 64u);
      EXPECT_TRUE(is_lower_hex(*now)) << *now;
    } else {
      EXPECT_EQ(outcome, secure_store::VaultKeyOutcome::Present);
      EXPECT_EQ(*now, *c.stored);
    }
  }
}

TEST_F(SecureStoreTest, TwoNewKeysDiffer) {
  secure_store::get_or_create_vault_key(db_);
  auto first = *secure_store::get_entry("vault-key");
  // Without this deletion the second call would find the first 64-character key and keep it, and
  // both reads would give the same value.
  secure_store::delete_entry("vault-key");
  secure_store::get_or_create_vault_key(db_);
  EXPECT_NE(first, *secure_store::get_entry("vault-key"));
}

// Concurrent first uses must agree on one value: a second key would orphan whatever the first encrypted.
TEST_F(SecureStoreTest, ConcurrentFirstUsesCreateOneKeyAndOneSalt) {
  std::vector<std::thread> threads;
  std::vector<std::array<std::uint8_t, 16>> salts(8);
  // Each thread writes only its own element of salts, which has its full size beforehand, so no
  // lock is needed. The index is captured by value because the loop goes on changing i.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      secure_store::get_or_create_vault_key(db_);
      salts[i] = secure_store::installation_salt();
    });
  for (auto& t : threads) t.join();
  // Sixteen calls may make just two writes. If looking for an entry and writing it were not one
  // step, two threads could both find it missing and the count would rise above 2.
  EXPECT_EQ(mem_->write_count(), 2u);  // one key, one salt
  for (const auto& s : salts) EXPECT_EQ(s, salts[0]);
}

TEST_F(SecureStoreTest, NoNewKeyWhileAnEncryptedDatabaseExists) {
  test::write_file(db_, std::string(4096, '\x5a'));  // not the plaintext header: encrypted
  // A new key could not open a database encrypted under another one, so the call leaves the store
  // empty and tells the caller why.
  EXPECT_EQ(secure_store::get_or_create_vault_key(db_), secure_store::VaultKeyOutcome::KeptForDatabase);
  EXPECT_FALSE(secure_store::get_entry("vault-key"));
  EXPECT_EQ(mem_->write_count(), 0u);
  // A plaintext database does not depend on a key: a key may be made.
  std::string plain = std::string("SQLite format 3") + '\0' + std::string(100, '\0');
  // The header is 15 characters and a NUL, 16 bytes. The NUL is added as a char because a literal
  // turned into a std::string ends at its first NUL.
  test::write_file(db_, plain);
  EXPECT_EQ(secure_store::get_or_create_vault_key(db_), secure_store::VaultKeyOutcome::Created);
}

TEST_F(SecureStoreTest, UnreachableStoreWritesNothingAndFailedWriteIsReported) {
  mem_->fail_reads(platform::no_access_error("test"));
  // A failed read does not show that the key is missing, and a key written now could replace a
  // good one.
  EXPECT_EQ(secure_store::get_or_create_vault_key(db_), secure_store::VaultKeyOutcome::StoreUnavailable);
  EXPECT_EQ(mem_->write_count(), 0u);
  EXPECT_FALSE(secure_store::credential_store_usable());
  // Reads must work again first, or the next call would stop at StoreUnavailable before it tried
  // to write.
  mem_->fail_reads(std::nullopt);
  mem_->fail_writes(platform::platform_failure_error("denied"));
  EXPECT_EQ(secure_store::get_or_create_vault_key(db_), secure_store::VaultKeyOutcome::WriteFailed);
  // Writes still fail here, so usability does not depend on them.
  EXPECT_TRUE(secure_store::credential_store_usable());
}

TEST_F(SecureStoreTest, InstallationSaltKeepsValid16ByteHexAndReplacesTheRest) {
  // The fourth text has 32 characters like a valid salt, so it fails on its digits and not on its
  // length.
  struct Case {
    std::optional<std::string> stored;
    bool kept;
  } cases[] = {
      {"00112233445566778899AABBCCDDEEFF", true},   // upper case is read
      {"00112233445566778899aabbccddeeff", true},
      {"00112233445566778899aabbccddee", false},    // 15 bytes
      {"not hex at all, not hex at all!!", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Without this the last row, which stores nothing, would find the salt made for the row before
    // it and would not test a missing entry.
    secure_store::delete_entry("installation-salt");
    if (c.stored) ASSERT_TRUE(secure_store::set_entry("installation-salt", *c.stored));
    auto salt = secure_store::installation_salt();
    auto now = *secure_store::get_entry("installation-salt");
    if (c.kept) {
      EXPECT_EQ(now, *c.stored);
      EXPECT_EQ(salt[0], 0x00);
      EXPECT_EQ(salt[15], 0xFF);
    } else {
      EXPECT_EQ(now.size(), 32u);
      EXPECT_TRUE(is_lower_hex(now));
      EXPECT_EQ(secure_store::installation_salt(), salt);  // stable afterwards
    }
  }
}

TEST_F(SecureStoreTest, SaltWithUnreachableStoreIsFreshAndNotStored) {
  mem_->fail_reads(platform::no_access_error("test"));
  auto a = secure_store::installation_salt();
  auto b = secure_store::installation_salt();
  EXPECT_NE(a, b);
  EXPECT_EQ(mem_->write_count(), 0u);
}

TEST_F(SecureStoreTest, SessionTokenCommands) {
  // The flag picks the entry: false the access token, true the refresh token.
  auto none = secure_store::get_session_token(false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "No matching entry found in secure storage");

  ASSERT_TRUE(secure_store::store_session_token("acc \xF0\x9F\x98\x80", false));
  ASSERT_TRUE(secure_store::store_session_token("ref", true));
  EXPECT_EQ(*secure_store::get_session_token(false), "acc \xF0\x9F\x98\x80");
  EXPECT_EQ(*secure_store::get_session_token(true), "ref");

  // The limit is counted in UTF-16 bytes: 1281 characters of two bytes are 2562, over 2560, while
  // 1280 would fill it exactly.
  auto long_token = secure_store::store_session_token(std::string(1281, 'x'), false);
  ASSERT_FALSE(long_token);
  EXPECT_EQ(long_token.error().message,
            "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
  EXPECT_EQ(*secure_store::get_session_token(false), "acc \xF0\x9F\x98\x80");

  secure_store::clear_session_tokens();
  secure_store::clear_session_tokens();  // twice: still fine
  EXPECT_FALSE(secure_store::get_session_token(false));
  EXPECT_FALSE(secure_store::get_session_token(true));
}

TEST_F(SecureStoreTest, ClearDeletesTheRefreshTokenEvenWhenTheFirstDeletionFails) {
  ASSERT_TRUE(secure_store::store_session_token("ref", true));
  // Only access-token is missing: its deletion fails with NoEntry, refresh-token still goes.
  secure_store::clear_session_tokens();
  EXPECT_FALSE(secure_store::get_session_token(true));
}

TEST_F(SecureStoreTest, EntryOperationsReportFailuresOnlyOnWrite) {
  mem_->fail_writes(platform::platform_failure_error("invalid parameter"));
  auto w = secure_store::set_entry("master-pin", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "KEYRING_ERROR: Platform secure storage failure: invalid parameter");
  mem_->fail_reads(platform::no_access_error("x"));
  mem_->fail_removes(platform::no_access_error("x"));
  // A failed read looks the same to the caller as a missing entry.
  EXPECT_FALSE(secure_store::get_entry("master-pin"));
  secure_store::delete_entry("master-pin");  // no result, no crash
}

}  // namespace
}  // namespace zembra
