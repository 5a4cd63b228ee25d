/*
 * Checks how the application's folders are derived from the environment and from the place of the
 * executable. The tests point the variables at temporary folders and compare the resulting paths.
 * The last one also looks at the file system, because the fallback runtime folder has to be a real
 * directory that only its owner can enter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "support/test_env.h"

namespace paths = zembra::platform::paths;
namespace fs = std::filesystem;
using zembra::test::ScopedEnv;
using zembra::test::TempDir;

TEST(Paths, FoldersFollowTheXdgVariables) {
  zembra::test::TempHome home;
  const fs::path data = home.path() / ".local/share";
  EXPECT_EQ(paths::data_home(), data);
  EXPECT_EQ(paths::app_data_dir(), data / "com.zembra.desktop");
  EXPECT_EQ(paths::logs_dir(), data / "com.vovureva.app/logs");
  EXPECT_EQ(paths::crashes_dir(), data / "com.vovureva.app/crashes");
  EXPECT_EQ(paths::backend_data_dir(), data / "com.zembra.desktop/backend-data");
  EXPECT_EQ(paths::config_home(), home.path() / ".config");
  EXPECT_EQ(paths::runtime_dir(), home.path() / "run");
  EXPECT_EQ(paths::exe_dir(), zembra::test::build_dir());  // tests run from the build folder
  EXPECT_EQ(paths::bin_dir(), paths::exe_dir() / "bin");
  EXPECT_EQ(paths::resources_dir(), paths::exe_dir() / "resources");
}

TEST(Paths, UnsetOrRelativeVariablesFallBack) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  struct Case {
    std::optional<std::string> value;
    fs::path expect;
  };
  // An empty or relative value counts as unset, and only an absolute path replaces the default
  // below HOME.
  const Case cases[] = {
      {std::nullopt, home.path() / ".local/share"},
      {"", home.path() / ".local/share"},
      {"relative/share", home.path() / ".local/share"},  // relative values are ignored
      {"/abs/share", "/abs/share"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("XDG_DATA_HOME", c.value);
    EXPECT_EQ(paths::data_home(), c.expect) << c.value.value_or("<unset>");
  }
}

TEST(Paths, RuntimeFolderWithoutXdgIsPrivateAndOurs) {
  TempDir tmp;
  ScopedEnv r("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv t("TMPDIR", tmp.path().string());
  // The user id in the name keeps users who share a temporary folder apart.
  const fs::path expect = tmp.path() / ("zembra-" + std::to_string(::getuid()));

  fs::create_directories(expect);
  ::chmod(expect.c_str(), 0755);  // loose permissions are tightened
  EXPECT_EQ(paths::runtime_dir(), expect);
  struct stat st {};
  // lstat describes the entry itself, where stat would follow a link and report on its target.
  ASSERT_EQ(::lstat(expect.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file (or a link) squatting on the name is never used.
  fs::remove_all(expect);
  zembra::test::write_file(expect, "not a folder");
  zembra::test::TempHome home;
  // TempHome supplies a runtime folder of its own, so the variable has to be unset again to reach
  // the fallback.
  ScopedEnv r2("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path got = paths::runtime_dir();
  EXPECT_NE(got, expect);
  EXPECT_TRUE(fs::is_directory(got));
}
