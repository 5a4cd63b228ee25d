// Sealing and opening of sensitive settings under the vault key in the credential store.
#include <gtest/gtest.h>

#include <string>

#include "config/sealing.h"
#include "platform/credential_store.h"
#include "secure_store/secure_store.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace zembra {
namespace {

// Checks which keys count as sensitive and how values are sealed, opened and refused. The fixture
// installs an in-memory credential store for the whole process and takes it out again at the end.
// Each test then sets, replaces or removes the vault key entry there, and the next sealing or
// opening call sees the change, so one test can seal under one key and open under another. The
// sealed text is "ENC:" followed by the hex digits of nonce, cipher text and tag. Connector
// credentials go through the same sealing, applied to the password inside a JSON text.
class SealingTest : public ::testing::Test {
 protected:
  SealingTest() { platform::set_credential_store(store_); }
  // Takes the store out of the process-wide slot, so that a later test is not left with this
  // test's entries.
  ~SealingTest() override { platform::set_credential_store(nullptr); }

  // The entry is the key's hex text and replaces the one before. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void set_key(const std::string& hex) { ASSERT_TRUE(store_->set("zembra-ai", "vault-key", hex)); }
  void remove_key() { (void)store_->remove("zembra-ai", "vault-key"); }

  // Initialised before the constructor body runs, so the store exists by the time it is installed.
  std::shared_ptr<platform::InMemoryCredentialStore> store_ = platform::make_in_memory_credential_store();
  // 64 hex digits make the 32 bytes of a key.
  const std::string key_ = std::string(64, 'a');
};

// The underscore belongs to the suffix: "_key" is sensitive and "key" is not. A plural such as
// "api_keys" no longer ends in the suffix, and the empty key has none.
TEST(SensitiveKeys, SuffixTestOnTheLowerCasedKey) {
  // The KELVIN SIGN literal is split before "ey" because a hex escape takes in all the hex digits
  // that follow it, and "e" is one.
  struct Case {
    const char* key;
    bool sensitive;
  } cases[] = {
      {"chat_api_key", true},    {"brave_api_key", true},     {"My_Token", true},     {"API_KEY", true},
      {"_key", true},            {"cloud_session_token", true}, {"db_password", true}, {"x_Credential", true},
      {"a_SECRET", true},        {"token", false},            {"api_keys", false},    {"key", false},
      {"chat_provider", false},  {"master_pin_hash", false},  {"", false},            {"_credentials", false},
      {"nas_\xE2\x84\xAA" "ey", true},  // KELVIN SIGN lower-cases to "k" under the full Unicode mapping
      {"\xC3\x84_TOKEN", true},         // non-ASCII before the suffix
  };
  for (const auto& c : cases) EXPECT_EQ(config::is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST_F(SealingTest, SealedFormHasFreshNonceAndOpensInEitherCase) {
  set_key(key_);
  auto a = config::encrypt_value("abc");
  auto b = config::encrypt_value("abc");
  ASSERT_TRUE(a && b);
  // Prefix 4, then two digits for each byte of nonce (12), cipher text (3) and tag (16): 4 + 62 =
  // 66.
  EXPECT_EQ(a->size(), 4u + 2 * (12 + 3 + 16));
  EXPECT_TRUE(a->starts_with("ENC:"));
  for (char c : a->substr(4)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *a;
  // The same text under the same key differs only through the nonce; equal results would mean that
  // a nonce was used twice.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(config::decrypt_value(*a).value(), "abc");
  EXPECT_EQ(config::decrypt_value(*b).value(), "abc");

  // Only the digits are put in upper case. The prefix is compared as it is, and "enc:" is refused
  // in the test of opening errors.
  std::string upper = "ENC:";
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char c : a->substr(4)) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(config::decrypt_value(upper).value(), "abc");

  auto empty = config::encrypt_value("");
  ASSERT_TRUE(empty);
  // Empty text still carries nonce and tag: 4 + 2 * (12 + 16) = 60.
  EXPECT_EQ(empty->size(), 60u);
  EXPECT_EQ(config::decrypt_value(*empty).value(), "");

  // Characters of two and four bytes, to show that the text comes back byte for byte.
  const std::string unicode = "p\xC3\xA4ss \xF0\x9F\x94\x91";
  EXPECT_EQ(config::decrypt_value(config::encrypt_value(unicode).value()).value(), unicode);
}

TEST_F(SealingTest, EveryChangedDigitFailsAuthentication) {
  set_key(key_);
  const std::string sealed = config::encrypt_value("secret value").value();
  // Starts behind the prefix and covers nonce, cipher text and tag: the 12-byte text gives 2 * (12
  // + 12 + 16) = 80 digits, positions 4 to 83.
  for (std::size_t i = 4; i < sealed.size(); ++i) {
    std::string t = sealed;
    // The new digit always differs from the old one and is still valid hex, so decoding succeeds
    // and the refusal must come from the tag check.
    t[i] = t[i] == '0' ? '1' : '0';
    auto r = config::decrypt_value(t);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().message, config::kAuthFailed) << i;
  }
}

// The checks run in this order: prefix, even number of digits, valid digits from the left, at
// least 12 bytes, authentication. So 22 digits (11 bytes) are too short, while 24 (12 bytes) and
// 54 (27 bytes, one fewer than nonce and tag need) get as far as authentication.
TEST_F(SealingTest, OpeningErrorsInTheirOrder) {
  set_key(key_);
  // Positions count from behind the prefix. The decoder works on bytes: the first byte of a
  // two-byte character, 0xC3, is reported as the character U+00C3, which is itself C3 83 in UTF-8.
  struct Case {
    std::string value;
    std::string error;
  } cases[] = {
      {"", "NOT_ENCRYPTED"},
      {"abc", "NOT_ENCRYPTED"},
      {"enc:00", "NOT_ENCRYPTED"},
      {"ENC", "NOT_ENCRYPTED"},
      {"ENC:", "DECRYPT_ERR: blob too short"},
      {"ENC:zz", "DECRYPT_ERR: hex decode failed: Invalid character 'z' at position 0"},
      {"ENC:0g", "DECRYPT_ERR: hex decode failed: Invalid character 'g' at position 1"},
      {"ENC:abc", "DECRYPT_ERR: hex decode failed: Odd number of digits"},
      {"ENC:zzz", "DECRYPT_ERR: hex decode failed: Odd number of digits"},  // odd count is tested first
      {"ENC:00\n", "DECRYPT_ERR: hex decode failed: Odd number of digits"},
      {"ENC:00\n1", "DECRYPT_ERR: hex decode failed: Invalid character '\\n' at position 2"},
      {"ENC:00'1", "DECRYPT_ERR: hex decode failed: Invalid character '\\'' at position 2"},
      {"ENC:00\x7f" "1", "DECRYPT_ERR: hex decode failed: Invalid character '\\u{7f}' at position 2"},
      {"ENC:'0", "DECRYPT_ERR: hex decode failed: Invalid character '\\'' at position 0"},
      {"ENC:00\xC3\xA4", "DECRYPT_ERR: hex decode failed: Invalid character '\xC3\x83' at position 2"},
      {"ENC:" + std::string(22, '0'), "DECRYPT_ERR: blob too short"},
      {"ENC:" + std::string(24, '0'), std::string(config::kAuthFailed)},  // 12 bytes, no tag
      {"ENC:" + std::string(54, '0'), std::string(config::kAuthFailed)},
  };
  for (const auto& c : cases) {
    auto r = config::decrypt_value(c.value);
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.error) << c.value;
  }
}

TEST_F(SealingTest, InvalidUtf8PlainTextIsReportedWithTheDecodersMessage) {
  set_key(key_);
  // Seal raw bytes that are not UTF-8, by the same cipher.
  for (auto [bytes, why] : {std::pair<std::string, std::string>{"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
                            {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
                            {"\xF0\x9F\x41", "invalid utf-8 sequence of 2 bytes from index 0"}}) {
    auto sealed = config::encrypt_value(bytes);  // sealing takes the bytes as they are
    ASSERT_TRUE(sealed);
    auto r = config::decrypt_value(*sealed);
    ASSERT_FALSE(r);
    // The index is where the bad sequence starts. 0xFF after "ab" is wrong at 2; E2 82 at the end
    // lacks its third byte, so it is incomplete from 1; F0 9F is a good beginning that 0x41 breaks
    // off, so two bytes are invalid from 0.
    EXPECT_EQ(r.error().message, "DECRYPT_ERR: invalid UTF-8: " + why);
  }
}

TEST_F(SealingTest, WithoutVaultKeyShapeChecksStillComeFirst) {
  set_key(key_);
  // Sealed while the key is still there, because the locked message needs a value that passes the
  // shape checks.
  const std::string sealed = config::encrypt_value("abc").value();
  remove_key();
  EXPECT_FALSE(config::read_vault_key());
  EXPECT_EQ(config::encrypt_value("abc").error().message, config::kVaultLockedSeal);
  EXPECT_EQ(config::decrypt_value(sealed).error().message, config::kVaultLockedOpen);
  // A malformed value keeps its own message when the key is gone: the key is asked for only once
  // the shape is right.
  EXPECT_EQ(config::decrypt_value("ENC:zz").error().message,
            "DECRYPT_ERR: hex decode failed: Invalid character 'z' at position 0");
  EXPECT_EQ(config::decrypt_value("ENC:00").error().message, "DECRYPT_ERR: blob too short");
  EXPECT_EQ(config::decrypt_value("plain").error().message, "NOT_ENCRYPTED");
  // The two locked messages differ in their last words alone, so the full texts are compared to
  // keep them from being swapped.
  EXPECT_EQ(config::kVaultLockedSeal,
            "VAULT_LOCKED: no vault key available \xE2\x80\x94 set a Master PIN in Settings \xE2\x86\x92 Security to "
            "enable encrypted storage");
  EXPECT_EQ(config::kVaultLockedOpen,
            "VAULT_LOCKED: no vault key available \xE2\x80\x94 set a Master PIN in Settings \xE2\x86\x92 Security to "
            "unlock encrypted values");
}

TEST_F(SealingTest, VaultKeyEntryForms) {
  const std::string k32 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  struct Case {
    std::string entry;
    bool usable;
  } cases[] = {
      {k32, true},
      {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", true},  // upper case
      {k32 + "ffffffffffffffffffffffffffffffff", true},                           // 48 bytes: first 32 used
      {k32.substr(0, 62), false},                                                 // 31 bytes
      {k32 + "f", false},                                                         // odd length
      {"zz" + k32.substr(2), false},                                              // not hex
      {"", false},
  };
  for (const auto& c : cases) {
    set_key(c.entry);
    auto key = config::read_vault_key();
    // Fatal on a mismatch, so the comparison of bytes below runs only for entries expected to be
    // usable.
    ASSERT_EQ(key.has_value(), c.usable) << c.entry;
    if (key) {
      // All usable entries give the same 32 bytes: the case of the digits makes no difference and
      // the bytes after the first 32 are dropped.
      EXPECT_EQ(util::to_hex(key->bytes()), k32);
    }
  }
  // A value sealed under the 32-byte key opens under the 48-byte entry that starts with it.
  set_key(k32);
  const std::string sealed = config::encrypt_value("x").value();
  set_key(k32 + "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(config::decrypt_value(sealed).value(), "x");
  // Replaced key: authentication failure until the old key comes back.
  set_key(std::string(64, 'b'));
  // A wrong key and a changed text give the same message; the cipher cannot tell them apart.
  EXPECT_EQ(config::decrypt_value(sealed).error().message, config::kAuthFailed);
  set_key(k32);
  EXPECT_EQ(config::decrypt_value(sealed).value(), "x");
}

TEST_F(SealingTest, UnreadableCredentialStoreCountsAsNoKey) {
  set_key(key_);
  const std::string sealed = config::encrypt_value("abc").value();
  // The entry stays in the store and only reading it fails, which is why the value opens again
  // once the error is cleared.
  store_->fail_reads(platform::no_access_error("locked"));
  EXPECT_EQ(config::encrypt_value("abc").error().message, config::kVaultLockedSeal);
  EXPECT_EQ(config::decrypt_value(sealed).error().message, config::kVaultLockedOpen);
  store_->fail_reads(std::nullopt);
  EXPECT_EQ(config::decrypt_value(sealed).value(), "abc");
}

TEST_F(SealingTest, NasPasswordInConnectorCredentialsIsSealedAtRest) {
  set_key(key_);
  const std::string object = R"({"host":"srv","share":"docs","username":"u","password":"hunter2","domain":null})";
  // The result is compared as text from here on, so the order of the fields and the null domain
  // must survive sealing and opening.
  auto sealed = config::seal_credentials_json(object);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
  EXPECT_TRUE(sealed->starts_with(R"({"host":"srv","share":"docs","username":"u","password":"ENC:)")) << *sealed;
  // A second sealing would draw a new nonce and change the text, so equality proves that the
  // password was left alone.
  EXPECT_EQ(config::seal_credentials_json(*sealed).value(), *sealed);  // sealed once only
  EXPECT_EQ(config::open_credentials_json(*sealed).value(), object);

  // In the array form there is no field name to go by: the password is found by its place, the
  // fourth element.
  const std::string array = R"(["srv","docs","u","hunter2",null,"sub"])";
  auto sealed_array = config::seal_credentials_json(array);
  ASSERT_TRUE(sealed_array);
  EXPECT_EQ(sealed_array->find("hunter2"), std::string::npos);
  EXPECT_EQ(config::open_credentials_json(*sealed_array).value(), array);

  // Nothing to seal: unchanged, also without a vault key.
  for (const char* t : {R"({"folder":"x"})", "not json", "[1,2]"}) {
    EXPECT_EQ(config::seal_credentials_json(t).value(), t);
    EXPECT_EQ(config::open_credentials_json(t).value(), t);
  }
  remove_key();
  // With no key, a clear password is an error when sealing, so it cannot slip through to be stored
  // as it is.
  EXPECT_EQ(config::seal_credentials_json(object).error().message, config::kVaultLockedSeal);
  EXPECT_EQ(config::open_credentials_json(*sealed).error().message, config::kVaultLockedOpen);
  EXPECT_EQ(config::open_credentials_json(object).value(), object);  // a clear password is passed through
}

}  // namespace
}  // namespace zembra
