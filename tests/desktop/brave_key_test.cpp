// The Brave Search key through the real program's bridge: stored sealed, read back, kept across a restart.
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/database.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "support/desktop_program.h"

namespace {

using zembra::test::Program;

// Calls a command, waiting while setup has not yet registered the states it takes.
zembra::Result<zembra::platform::http::Response> call(Program& p, const std::string& base, const std::string& token,
                                                      const std::string& command, const std::string& body) {
  auto r = p.ipc(base, token, command, body);
  for (int i = 0; i < 200 && r && r->body.find("state not managed") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = p.ipc(base, token, command, body);
  }
  return r;
}

TEST(BraveKey, StoredSealedAndKeptAcrossARestart) {
  zembra::test::TempDir home;
  {
    Program p({.home = home.path()});
    auto [base, token] = p.ui();
    ASSERT_FALSE(base.empty()) << "the program printed no UI line";
    auto set = call(p, base, token, "set_brave_api_key", R"({"key":" k 1 "})");
    ASSERT_TRUE(set.has_value()) << set.error().message;
    EXPECT_EQ(set->status, 200) << set->body;
    EXPECT_EQ(set->body, "null");
    auto get = call(p, base, token, "config_get", R"({"key":"brave_api_key"})");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->body, R"(" k 1 ")");
    // A missing key is refused before the body runs.
    auto bad = call(p, base, token, "set_brave_api_key", R"({})");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400);
  }

  // The row itself, read with the vault key from the program's file credential store.
  zembra::platform::set_credential_store(zembra::platform::make_file_credential_store(home.path() / ".config" / "zembra-ai"));
  auto key = zembra::db::read_vault_key();
  zembra::platform::set_credential_store(nullptr);
  ASSERT_TRUE(key.has_value());
  auto conn = zembra::db::Connection::open((home.path() / ".local/share/com.zembra.desktop/zembra.db").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(zembra::db::connection_settings_sql(key)));
  auto row = conn->query_value("SELECT value FROM config WHERE key = 'brave_api_key'");
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->as_text().starts_with("ENC:")) << (*row)->as_text();

  Program again({.home = home.path()});
  auto [base, token] = again.ui();
  ASSERT_FALSE(base.empty());
  auto get = call(again, base, token, "config_get", R"({"key":"brave_api_key"})");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, R"(" k 1 ")");
}

}  // namespace
