// The vault key sealed under an identity password and this installation's salt.
#include "identity/identity_escrow.h"

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "secure_store/secure_store.h"
#include "support/test_env.h"
#include "util/aes_gcm.h"
#include "util/argon2id.h"
#include "util/hex.h"

namespace zembra {
namespace {

using records::EscrowPayload;

// Seals a vault key under a password, opens it again, and checks which changes to the password,
// the installation or the record make opening fail. The sealed record holds hex text, and opening
// it depends on the record's own user salt and on the installation salt kept in the credential
// store. The fixture therefore puts an in-memory store in place before each test and takes it away
// afterwards. One test builds a record by hand for the form without a user salt; the last alters
// copies of one good record and compares the error texts.
class IdentityEscrowTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_credential_store(store_); }
  void TearDown() override { platform::set_credential_store(nullptr); }
  test::TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> store_ = platform::make_in_memory_credential_store();
};

TEST_F(IdentityEscrowTest, RecordsOpenWithThePasswordOnTheSameInstallationOnly) {
  for (std::string key : {std::string(64, 'k'), std::string(), std::string("clé ✓ 🔑")}) {
    SCOPED_TRACE(key);
    // Sealing the same input twice must give a new salt and a new nonce, since AES-GCM loses its
    // protection when a nonce repeats under one key.
    auto a = auth::encrypt_for_escrow(key, "hunter2");
    auto b = auth::encrypt_for_escrow(key, "hunter2");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->user_salt, b->user_salt);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_EQ(a->user_salt.size(), 32u);
    EXPECT_EQ(a->nonce.size(), 24u);
    // Hex doubles the length and GCM adds a 16-byte tag, so the 64-byte key gives 2 * (64 + 16) =
    // 160 digits. size() counts UTF-8 bytes, not characters.
    EXPECT_EQ(a->encrypted_vault_key.size(), 2 * (key.size() + 16));
    EXPECT_EQ(auth::decrypt_from_escrow(*a, "hunter2"), key);
    EXPECT_EQ(auth::decrypt_from_escrow(*b, "hunter2"), key);

    // A wrong password only derives a different key, so it surfaces as a failed tag check, with
    // the same message as an altered record.
    auto wrong = auth::decrypt_from_escrow(*a, "hunter3");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "aead::Error");
  }
  EXPECT_TRUE(store_->get("zembra-ai", "installation-salt"));

  // Another installation (another installation salt) cannot open the record.
  auto record = auth::encrypt_for_escrow(std::string(64, 'k'), "pw");
  // Password and record stay the same here, so only the replaced installation salt can make the
  // opening fail.
  ASSERT_TRUE(store_->set("zembra-ai", "installation-salt", std::string(32, 'e')));
  auto elsewhere = auth::decrypt_from_escrow(*record, "pw");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message, "aead::Error");
}

TEST_F(IdentityEscrowTest, RecordsWithoutUserSaltUseTheFixedLabelOnAnyInstallation) {
  // A legacy record: the derivation salt is the label followed by eleven zero bytes.
  std::array<std::uint8_t, 32> salt{};
  std::copy(auth::kLegacyEscrowSaltLabel.begin(), auth::kLegacyEscrowSaltLabel.end(), salt.begin());
  const std::string password = "legacy pw";
  // The whole 32-byte array is the salt, zero padding included; passing the label alone would
  // derive another key.
  auto key = util::argon2id_raw({reinterpret_cast<const std::uint8_t*>(password.data()), password.size()}, salt);
  ASSERT_TRUE(key);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string text(64, 'L');
  // user_salt is left unset, which is what selects the legacy derivation on opening.
  EscrowPayload legacy;
  legacy.encrypted_vault_key = util::to_hex(
      util::aes256gcm_seal(*key, nonce, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
  legacy.nonce = util::to_hex(nonce);

  for (const char* installation : {"", "00000000000000000000000000000000", "ffffffffffffffffffffffffffffffff"}) {
    if (*installation) ASSERT_TRUE(store_->set("zembra-ai", "installation-salt", installation));
    EXPECT_EQ(auth::decrypt_from_escrow(legacy, password), text);
  }
  // The entry is not created for a legacy record.
  store_->remove("zembra-ai", "installation-salt");
  // The loop left an entry behind, so it has to be removed first; otherwise the check below could
  // not tell whether decryption wrote one.
  ASSERT_TRUE(auth::decrypt_from_escrow(legacy, password));
  EXPECT_FALSE(store_->get("zembra-ai", "installation-salt"));
}

TEST_F(IdentityEscrowTest, MalformedRecordsAreRefusedWithTheirReason) {
  auto good = auth::encrypt_for_escrow(std::string(64, 'k'), "pw");
  ASSERT_TRUE(good);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Two hex digits make a byte, so resize(30) leaves a 15-byte salt and resize(22) an 11-byte
  // nonce. Bad hex is reported with a prefix for the salt but without one for the nonce and
  // ciphertext.
  struct Case {
    std::string name;
    // Lambdas without captures convert to this plain pointer; null means the fields are
    // upper-cased instead.
    void (*change)(EscrowPayload&);
    std::string error;  // empty: opens
  } cases[] = {
      {"salt odd", [](EscrowPayload& p) { p.user_salt += "0"; }, "ESCROW_SALT_DECODE: Odd number of digits"},
      {"salt not hex", [](EscrowPayload& p) { p.user_salt[0] = 'x'; }, "ESCROW_SALT_DECODE: Invalid character 'x' at position 0"},
      {"salt 15 bytes", [](EscrowPayload& p) { p.user_salt.resize(30); }, "ESCROW_SALT_INVALID: expected 16 bytes"},
      {"nonce odd", [](EscrowPayload& p) { p.nonce += "0"; }, "Odd number of digits"},
      {"nonce 11 bytes", [](EscrowPayload& p) { p.nonce.resize(22); }, "ESCROW_NONCE_INVALID: expected 12 bytes"},
      {"nonce 13 bytes", [](EscrowPayload& p) { p.nonce += "00"; }, "ESCROW_NONCE_INVALID: expected 12 bytes"},
      {"ciphertext not hex", [](EscrowPayload& p) { p.encrypted_vault_key[2] = '?'; },
       "Invalid character '?' at position 2"},
      {"ciphertext shorter than tag", [](EscrowPayload& p) { p.encrypted_vault_key = "00"; }, "aead::Error"},
      {"changed byte", [](EscrowPayload& p) { p.encrypted_vault_key[5] = p.encrypted_vault_key[5] == 'a' ? 'b' : 'a'; },
       "aead::Error"},
      {"other user salt", [](EscrowPayload& p) { p.user_salt = std::string(32, '1'); }, "aead::Error"},
      {"upper-case hex", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one alteration cannot carry over into the next.
    EscrowPayload p = *good;
    if (c.change) c.change(p);
    else p = {upper(p.encrypted_vault_key), upper(p.nonce), upper(p.user_salt)};
    auto r = auth::decrypt_from_escrow(p, "pw");
    if (c.error.empty()) {
      EXPECT_EQ(r, std::string(64, 'k'));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace zembra
