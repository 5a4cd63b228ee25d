#pragma once
// The database of a headless program's home folder, opened from the test process with the program's own
// folders and file credential store (before the program starts, or after it stopped).
#include <gtest/gtest.h>

#include <filesystem>

#include "db/database.h"
#include "platform/credential_store.h"
#include "support/test_env.h"

namespace zembra::test {

class ProgramDatabase {
 public:
  explicit ProgramDatabase(const std::filesystem::path& home)
      : home_("HOME", home.string()),
        data_("XDG_DATA_HOME", (home / ".local/share").string()),
        config_("XDG_CONFIG_HOME", (home / ".config").string()),
        runtime_("XDG_RUNTIME_DIR", (home / "run").string()) {
    for (auto d : {".local/share", ".config", "run"}) std::filesystem::create_directories(home / d);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    platform::set_credential_store(platform::make_file_credential_store(platform::default_file_credential_dir()));
  }
  ~ProgramDatabase() { platform::set_credential_store(nullptr); }
  ProgramDatabase(const ProgramDatabase&) = delete;
  ProgramDatabase& operator=(const ProgramDatabase&) = delete;

  // Opens (creating when missing) the program's database; the test fails when it cannot.
  db::DbPool open() {
    auto p = db::init_db(db::AppFolders::from_environment());
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    return p ? *p : db::DbPool{};
  }

 private:
  ScopedEnv home_, data_, config_, runtime_;
};

}  // namespace zembra::test
