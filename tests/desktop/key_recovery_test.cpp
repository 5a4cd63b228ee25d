// The vault key lost from the credential store: the program still serves its UI, says why the database
// stays closed (every command that needs it answers that reason), and takes the key back from the
// recovery escrow; the database then opens in the same run, and at the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zembra::test::Program;
using zembra::test::ProgramOptions;

namespace {

constexpr const char* kKeyMissing =
    "VAULT_KEY_MISSING: zembra.db is encrypted but the credential store holds no vault key; restore the key with "
    "the recovery code";

// Ends the program with SIGTERM and expects a clean end.
void end(Program& p) {
  auto exit = p.child->stop(20s * zembra::test::kSanitizerSlowdown);  // the sanitizer build ends more slowly
  EXPECT_EQ(exit.code, std::optional<int>(0)) << "signal " << exit.signal.value_or(0);
  p.child.reset();
}

}  // namespace

TEST(KeyRecovery, RestoreWithTheRecoveryCodeThroughTheBridgeThenTheDatabaseOpensAgain) {
  zembra::test::TempDir home;
  ProgramOptions options;
  options.home = home.path();
  std::string code;
  {
    Program p(options);
    auto [base, token] = p.ui();
    ASSERT_FALSE(base.empty());
    auto set = p.ipc(base, token, "config_set", R"({"key":"recovery_probe","value":"still here"})");
    ASSERT_TRUE(set.has_value());
    ASSERT_EQ(set->body, "true");
    auto made = p.ipc(base, token, "ensure_backup_escrow");
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(made->status, 200) << made->body;
    code = nlohmann::json::parse(made->body).get<std::string>();
    ASSERT_EQ(code.size(), 39u);
    // The code counts once the user has typed its last characters back.
    auto confirmed = p.ipc(base, token, "confirm_backup_recovery",
                           nlohmann::json({{"lastCharacters", code.substr(35)}}).dump());
    ASSERT_TRUE(confirmed.has_value());
    ASSERT_EQ(confirmed->status, 200) << confirmed->body;
    end(p);
  }

  // The credential store loses the key.
  const fs::path key_entry = home / ".config/zembra-ai/vault-key.zembra-ai";
  ASSERT_TRUE(fs::exists(key_entry));
  fs::remove(key_entry);

  {
    Program p(options);
    auto [base, token] = p.ui();
    ASSERT_FALSE(base.empty()) << "the program must keep serving its UI without its database";
    auto status = p.ipc(base, token, "get_setup_status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->body, nlohmann::ordered_json({{"phase", "failed"}, {"detail", kKeyMissing}}).dump());
    auto get = p.ipc(base, token, "config_get", R"({"key":"recovery_probe"})");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 400);
    EXPECT_EQ(get->body, nlohmann::json(kKeyMissing).dump()) << "the reason, never the state-not-managed text";
    auto has_pin = p.ipc(base, token, "identity_has_pin");
    ASSERT_TRUE(has_pin.has_value());
    EXPECT_EQ(has_pin->status, 400);
    EXPECT_EQ(has_pin->body, nlohmann::json(kKeyMissing).dump());
    auto encryption = p.ipc(base, token, "db_encryption_status");
    ASSERT_TRUE(encryption.has_value());
    EXPECT_EQ(encryption->status, 200) << encryption->body;
    EXPECT_NE(encryption->body.find(R"("vault_key_present":false)"), std::string::npos) << encryption->body;

    auto escrow = p.ipc(base, token, "backup_recovery_status");
    ASSERT_TRUE(escrow.has_value());
    EXPECT_EQ(escrow->body, "true");
    auto wrong = p.ipc(base, token, "restore_vault_key_from_escrow",
                       R"({"recoveryCode":"0000-0000-0000-0000-0000-0000-0000-0000"})");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ(wrong->status, 400);
    EXPECT_EQ(wrong->body, R"("RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow")");
    auto restored =
        p.ipc(base, token, "restore_vault_key_from_escrow", nlohmann::json({{"recoveryCode", code}}).dump());
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->status, 200) << restored->body;
    EXPECT_EQ(restored->body, "null");
    // The database opens in this run: the data is back and the failure is gone from the status.
    auto back = p.ipc(base, token, "config_get", R"({"key":"recovery_probe"})");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, 200) << back->body;
    EXPECT_EQ(back->body, R"("still here")");
    status = p.ipc(base, token, "get_setup_status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->body.find(R"("phase":"failed")"), std::string::npos) << status->body;
    end(p);
  }
  EXPECT_TRUE(fs::exists(key_entry));

  Program p(options);
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty());
  auto get = p.ipc(base, token, "config_get", R"({"key":"recovery_probe"})");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200) << get->body;
  EXPECT_EQ(get->body, R"("still here")");
  auto status = p.ipc(base, token, "get_setup_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->body.find("VAULT_KEY_MISSING"), std::string::npos) << status->body;
}
