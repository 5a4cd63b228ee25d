#pragma once
// A temporary application folder with an in-memory credential store, for opening real databases.
#include <gtest/gtest.h>

#include "db/database.h"
#include "platform/credential_store.h"
#include "secure_store/secure_store.h"
#include "support/test_env.h"

namespace zembra::test {

class DbTest : public ::testing::Test {
 protected:
  DbTest() {
    folders_.app_data_dir = home_.path() / "data" / "com.zembra.desktop";
    folders_.local_app_data_dir = folders_.app_data_dir;
    folders_.resource_dir = home_.path() / "res";
    platform::set_credential_store(store_);
  }
  ~DbTest() override { platform::set_credential_store(nullptr); }

  std::filesystem::path db_path() const { return folders_.app_data_dir / "zembra.db"; }
  std::filesystem::path bak_path() const { return folders_.app_data_dir / "zembra.db.bak"; }

  // Opens the pool; the test fails when it cannot.
  db::DbPool open(const db::InitOptions& o = {}) {
    auto p = db::init_db(folders_, o);
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : db::DbPool{};
  }

  // A plain connection to the file with the stored key (or none), outside any pool.
  db::Connection raw(bool keyed = true) {
    auto c = db::Connection::open(db_path().string());
    EXPECT_TRUE(c);
    std::optional<std::string> key;
    if (keyed) key = db::read_vault_key();
    EXPECT_TRUE(c->exec(db::connection_settings_sql(key)));
    return std::move(*c);
  }

  TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> store_ = platform::make_in_memory_credential_store();
  db::AppFolders folders_;
};

}  // namespace zembra::test
