// The escrow commands through the dispatcher, and the move of an encrypted database to a new machine:
// machine A makes and escrows it, machine B (an empty credential store) gets the key back from the code.
#include <gtest/gtest.h>

#include <regex>

#include "app/commands.h"
#include "db/database.h"
#include "dispatch_harness.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using main::Payload;

std::string quoted(const std::string& s) { return nlohmann::json(s).dump(); }

// The two homes stand for the two machines. Only the files in carried and the string code cross
// from one to the other, so the rows read at the end show that nothing else of A is needed.
TEST(EscrowCommands, AnEncryptedDatabaseMovesToAnotherMachineWithTheRecoveryCode) {
  test::TempDir carried;  // what a backup carries from A to B
  std::string code;
  {
    test::TempHome home_a;
    auto store_a = platform::make_in_memory_credential_store();
    platform::set_credential_store(store_a);
    auto pool = db::init_db(db::AppFolders::from_environment());
    ASSERT_TRUE(pool) << pool.error().message;
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(pool->execute("INSERT INTO config (key, value) VALUES (?1, ?2)",
                                {"moved." + std::to_string(i), "row " + std::to_string(i)}));
    // Only zembra.db is copied below, without any journal file beside it, so the pool is closed
    // first to leave the rows in the main file.
    pool->close();

    test::DispatchHarness h;
    main::register_escrow_commands(h.d());
    EXPECT_EQ(h.call("backup_recovery_status", "{}"), "false");
    const std::string reply = h.call("ensure_backup_escrow", "{}");
    // Eight groups of four characters with seven dashes between them, inside the quotes of a JSON
    // string.
    ASSERT_TRUE(std::regex_match(reply, std::regex("\"([0-9A-Z]{4}-){7}[0-9A-Z]{4}\""))) << reply;
    code = nlohmann::json::parse(reply).get<std::string>();
    EXPECT_EQ(h.call("backup_recovery_status", "{}"), "false");  // not until the user typed its end back
    // The code is 8 * 4 + 7 = 39 characters long, so index 35 starts its last group of four.
    EXPECT_EQ(h.call("confirm_backup_recovery", Payload(nlohmann::json{{"lastCharacters", code.substr(35)}})), "null");
    EXPECT_EQ(h.call("backup_recovery_status", "{}"), "true");
    EXPECT_EQ(h.call("ensure_backup_escrow", "{}"), "null");  // shown once only

    const fs::path data = platform::paths::app_data_dir();
    for (const char* name : {"zembra.db", "vault-key.escrow"}) fs::copy_file(data / name, carried.path() / name);
    // Takes A's store, which holds the key, out of use before B begins. Without this the open on B
    // could succeed for the wrong reason.
    platform::set_credential_store(nullptr);
  }

  test::TempHome home_b;
  auto store_b = platform::make_in_memory_credential_store();
  platform::set_credential_store(store_b);
  const fs::path data = platform::paths::app_data_dir();
  fs::create_directories(data);
  for (const char* name : {"zembra.db", "vault-key.escrow"}) fs::copy_file(carried.path() / name, data / name);

  // Without the key the database cannot be opened, and no new key is made for it.
  auto refused = db::init_db(db::AppFolders::from_environment());
  // The refusal has to come before the restore: it shows that store_b really is empty and that the
  // copied escrow file alone does not open the database.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("VAULT_KEY_MISSING", 0), 0u) << refused.error().message;

  test::DispatchHarness h;
  main::register_escrow_commands(h.d());
  std::string wrong = code;
  // Picks a character that differs from the first one in either case: 'A' becomes '7', and '7'
  // becomes '8'. The code keeps its length and dashes, so it is refused for its value and not for
  // its shape.
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  EXPECT_EQ(h.call("restore_vault_key_from_escrow", Payload(nlohmann::json{{"recoveryCode", wrong}})),
            "ERR:RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");
  // Typed the way a person reads it off paper: lower case, blanks for dashes.
  std::string typed = std::regex_replace(code, std::regex("-"), " ");
  // tolower is undefined for negative values, hence the cast through unsigned char.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(h.call("restore_vault_key_from_escrow", Payload(nlohmann::json{{"recoveryCode", typed}})), "null");

  auto pool = db::init_db(db::AppFolders::from_environment());
  ASSERT_TRUE(pool) << pool.error().message;
  // The prefix keeps other rows of config out of the count, so exactly the ten inserted on A are
  // expected.
  auto rows = pool->query("SELECT key, value FROM config WHERE key LIKE 'moved.%' ORDER BY key");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 10u);
  pool->close();
  platform::set_credential_store(nullptr);
}

// The steps share one store and one home and build on each other: no key and no escrow first, then
// a key with an escrow made by regenerate_backup_recovery. The last part seals and opens a payload
// under a password, without the stored key.
TEST(EscrowCommands, RepliesAndArgumentChecks) {
  test::TempHome home;
  auto store = platform::make_in_memory_credential_store();
  platform::set_credential_store(store);
  test::DispatchHarness h;
  main::register_identity_commands(h.d());  // the EscrowPayload reader
  main::register_escrow_commands(h.d());

  EXPECT_EQ(h.call("ensure_backup_escrow", "{}"), "null");  // no key stored
  EXPECT_EQ(h.call("regenerate_backup_recovery", "{}"),
            "ERR:VAULT_KEY_ABSENT: database is not encrypted — no recovery code needed");
  // The code is empty here too, yet the absent escrow is what gets reported. Once
  // regenerate_backup_recovery has run, the same empty code gives RECOVERY_CODE_INVALID.
  EXPECT_EQ(h.call("restore_vault_key_from_escrow", R"({"recoveryCode":""})").rfind("ERR:ESCROW_MISSING: ", 0), 0u);
  ASSERT_TRUE(store->set("zembra-ai", "vault-key", std::string(64, 'c')));
  const std::string code = h.call("regenerate_backup_recovery", "{}");
  // Here code is the raw reply with its quotes, 41 characters. Starting at 41 - 5 = 36 and taking
  // four gives the last group without the closing quote.
  EXPECT_EQ(h.call("confirm_backup_recovery", Payload(nlohmann::json{{"lastCharacters", code.substr(code.size() - 5, 4)}})),
            "null");
  EXPECT_EQ(h.call("restore_vault_key_from_escrow", Payload(nlohmann::json{{"recoveryCode", ""}})),
            "ERR:RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");
  // The quotes still around code make it a JSON string already, so it is joined in as it stands.
  EXPECT_EQ(h.call("restore_vault_key_from_escrow", ("{\"recoveryCode\":" + code + "}").c_str()), "null");

  const std::string sealed =
      h.call("encrypt_for_escrow", Payload(nlohmann::json{{"vaultKey", "the key"}, {"identityPassword", "pw"}}));
  // 46 hexadecimal digits are 23 bytes: the 7 of "the key" and 16 more, the usual size of an
  // authentication tag. The nonce is 12 bytes and the salt 16. The pattern also fixes the order of
  // the fields.
  ASSERT_TRUE(std::regex_match(
      sealed, std::regex(R"(\{"encrypted_vault_key":"[0-9a-f]{46}","nonce":"[0-9a-f]{24}","user_salt":"[0-9a-f]{32}"\})")))
      << sealed;
  auto payload = nlohmann::json::parse(sealed);
  EXPECT_EQ(h.call("decrypt_from_escrow", Payload(nlohmann::json{{"payload", payload}, {"identityPassword", "pw"}})),
            quoted("the key"));
  EXPECT_EQ(h.call("decrypt_from_escrow", Payload(nlohmann::json{{"payload", payload}, {"identityPassword", "no"}})),
            "ERR:aead::Error");
  // The password is right this time, so the error can only come from reading the payload's fields.
  payload.erase("nonce");
  const std::string missing =
      h.call("decrypt_from_escrow", Payload(nlohmann::json{{"payload", payload}, {"identityPassword", "pw"}}));
  EXPECT_NE(missing.find("missing field `nonce`"), std::string::npos) << missing;
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace zembra
