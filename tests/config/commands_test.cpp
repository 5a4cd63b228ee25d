// The configuration commands as the UI calls them through the dispatcher.
#include <gtest/gtest.h>

#include "app/dispatch_harness.h"
#include "app/commands.h"
#include "config/sealing.h"
#include "db/db_fixture.h"
#include "util/org_key.h"

namespace zembra {
namespace {

// Calls the configuration commands by name and compares the reply text, in which a failure starts
// with "ERR:". SetUp opens the database, puts a shared copy of the pool into the harness state and
// registers the commands on its dispatcher, so a command and a direct SQL check in the same test
// see the same rows. The credential store comes from the base fixture; taking the vault key out of
// it turns sealed rows into locked ones.
class ConfigCommands : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    h_.state.manage(std::make_shared<db::DbPool>(pool_));
    main::register_config_commands(h_.d());
  }
  void TearDown() override { pool_.close(); }

  db::DbPool pool_;
  test::DispatchHarness h_;
};

TEST_F(ConfigCommands, RepliesAsTheUiExpects) {
  struct Step {
    const char* command;
    const char* args;
    // A std::string, unlike the two fields before it, because some expected replies are joined
    // from kOrgIdRule at run time.
    std::string reply;
  } steps[] = {
      {"config_get", R"({"key":"chat_api_key"})", "null"},
      {"config_set", R"({"key":"chat_api_key","value":"sk-1"})", "true"},
      {"config_get", R"({"key":"chat_api_key"})", R"("sk-1")"},
      {"config_set", R"({"key":"b","value":""})", "true"},
      {"config_get", R"({"key":"b"})", R"("")"},
      {"config_get_all", "{}", R"({"b":"","chat_api_key":"sk-1"})"},
      {"config_set", R"({"key":"master_pin_hash","value":"x"})",
       "ERR:PROTECTED_KEY: master_pin_hash can only be changed through the Master PIN commands"},
      {"config_set", R"({"key":"org_id","value":"2f7c9e1a-4b3d-4a6e-8c5f-1d0e9b8a7c6d"})", "true"},
      {"config_get", R"({"key":"org_id"})", R"("2f7c9e1a-4b3d-4a6e-8c5f-1d0e9b8a7c6d")"},
      // A name or a short value is guessed offline in no time: refused, the rule named, the old id kept.
      {"config_set", R"({"key":"org_id","value":"acme"})", "ERR:WEAK_ORG_ID: " + std::string(util::org_key::kOrgIdRule)},
      {"config_set", R"({"key":"org_id","value":"org-1"})", "ERR:WEAK_ORG_ID: " + std::string(util::org_key::kOrgIdRule)},
      {"config_get", R"({"key":"org_id"})", R"("2f7c9e1a-4b3d-4a6e-8c5f-1d0e9b8a7c6d")"},
      {"config_set", R"({"key":"k"})", "ERR:invalid args `value` for command `config_set`: command config_set missing required key value"},
  };
  // The steps share one database, so their order matters: config_get_all lists two keys because
  // org_id is written only afterwards.
  for (const auto& s : steps) EXPECT_EQ(h_.call(s.command, s.args), s.reply) << s.command << " " << s.args;
  // config_get has already opened the value, so the sealed form can be seen only in the row
  // itself.
  auto raw = pool_.query_value("SELECT value FROM config WHERE key = 'chat_api_key'");
  EXPECT_TRUE((*raw)->as_text().starts_with("ENC:"));
}

TEST_F(ConfigCommands, LockedValueIsAnErrorForGetAndNullInTheListing) {
  ASSERT_EQ(h_.call("config_set", R"({"key":"cloud_session_token","value":"t"})"), "true");
  // The key must go after the write: without it config_set would be refused and there would be no
  // sealed row to read.
  ASSERT_TRUE(store_->remove("zembra-ai", "vault-key"));
  EXPECT_EQ(h_.call("config_get", R"({"key":"cloud_session_token"})"), "ERR:" + std::string(config::kVaultLockedOpen));
  EXPECT_EQ(h_.call("config_get_all", "{}"), R"({"cloud_session_token":null})");
  EXPECT_EQ(h_.call("config_set", R"({"key":"cloud_session_token","value":"u"})"),
            "ERR:" + std::string(config::kVaultLockedSeal));
}

}  // namespace
}  // namespace zembra
