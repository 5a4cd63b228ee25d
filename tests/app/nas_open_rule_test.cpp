// Which NAS hits the UI's open operation admits: local files inside enabled local sources under the vault's
// file conditions, and smb:// addresses below enabled network sources; the backend's list read as given.
#include "app/open_rule.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/test_env.h"

namespace zembra::main {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(NasOpenRule, AdmitsOnlyFilesOfEnabledSources) {
  test::TempDir dir;
  const fs::path share = dir / "share";
  const fs::path off = dir / "off";
  write(share / "docs" / "report.pdf");
  write(off / "hidden.txt");
  write(dir / "outside" / "secret.txt");
  write(dir / "share-sibling" / "x.txt");
  fs::create_symlink(dir / "outside" / "secret.txt", share / "link-out.txt");
  write(share / "run.sh");
  ::chmod((share / "run.sh").c_str(), 0755);
  // The home folder and the program's own folders live in the test's folder.
  const fs::path home = dir / "home";
  test::ScopedEnv home_env("HOME", home.string());
  test::ScopedEnv data_env("XDG_DATA_HOME", (home / ".local" / "share").string());
  test::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  write(home / "notes.txt");
  write(home / ".local" / "share" / "com.zembra.desktop" / "backups" / "vault.txt");
  write(home / ".config" / "zembra-ai" / "store.txt");
  const std::vector<NasOpenSource> sources = {
      {"local", share.string(), true},
      {"local", off.string(), false},
      {"smb", "smb://nas/Public/Team", true},
      {"smb", "smb://nas/Old", false},
      {"s3", "s3://bucket/", true},
      // Listed by the backend, yet sources that would widen the rule to everything or to the program's own
      // files: none admits a file.
      {"local", "/", true},
      {"local", home.string(), true},
      {"local", (home / ".local").string(), true},
      {"local", (home / ".local" / "share" / "com.zembra.desktop" / "backups").string(), true},
      {"local", (home / ".config" / "zembra-ai").string(), true},
  };
  struct Case {
    std::string target;
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {(share / "docs" / "report.pdf").string(), (share / "docs" / "report.pdf").string()},
      {(share / "docs" / ".." / "docs" / "report.pdf").string(), (share / "docs" / "report.pdf").string()},
      {(share / ".." / "outside" / "secret.txt").string(), std::nullopt},
      {(share / "link-out.txt").string(), std::nullopt},
      {(dir / "share-sibling" / "x.txt").string(), std::nullopt},
      {(off / "hidden.txt").string(), std::nullopt},
      {(share / "run.sh").string(), std::nullopt},
      {(share / "docs").string(), std::nullopt},
      {"docs/report.pdf", std::nullopt},
      {"smb://nas/Public/Team/plan%20B.docx", "smb://nas/Public/Team/plan%20B.docx"},
      {"smb://NAS/public/Team/sub/a.txt", "smb://NAS/public/Team/sub/a.txt"},
      {"smb://nas/Public/Team", std::nullopt},
      {"smb://nas/Public/Other/a.txt", std::nullopt},
      {"smb://nas/Public/Team/../Other/a.txt", std::nullopt},
      {"smb://nas/Public/Team/%2E%2E/Other/a.txt", std::nullopt},
      {"smb://nas/PublicX/Team/a.txt", std::nullopt},
      {"smb://nas:4450/Public/Team/a.txt", std::nullopt},
      {"smb://other/Public/Team/a.txt", std::nullopt},
      {"smb://nas/Old/a.txt", std::nullopt},
      {"s3://bucket/a.txt", std::nullopt},
      {(dir / "outside" / "secret.txt").string(), std::nullopt},
      {(home / "notes.txt").string(), std::nullopt},
      {(home / ".local" / "share" / "com.zembra.desktop" / "backups" / "vault.txt").string(), std::nullopt},
      {(home / ".config" / "zembra-ai" / "store.txt").string(), std::nullopt},
      // A share's file under the refusals of a local one, by its name: launchers, scripts, programs.
      {"smb://nas/Public/Team/app.desktop", std::nullopt},
      {"smb://nas/Public/Team/App.DESKTOP", std::nullopt},
      {"smb://nas/Public/Team/install.sh", std::nullopt},
      {"smb://nas/Public/Team/setup.exe", std::nullopt},
      {"smb://nas/Public/Team/tool.AppImage", std::nullopt},
      {"smb://nas/Public/Team/run.py", std::nullopt},
      {"smb://nas/Public/Team/start.bat", std::nullopt},
      {"smb://nas/Public/Team/a.desktop.", std::nullopt},
      {"smb://nas/Public/Team/sub.sh/plan.pdf", "smb://nas/Public/Team/sub.sh/plan.pdf"},
      {"smb://nas/Public/Team/README", "smb://nas/Public/Team/README"},
  };
  for (const auto& c : cases) {
    auto got = admit_nas_target(c.target, sources);
    if (c.opened) {
      ASSERT_TRUE(got) << c.target << ": " << got.error().message;
      EXPECT_EQ(*got, *c.opened) << c.target;
    } else {
      EXPECT_FALSE(got) << c.target << " was admitted as " << *got;
    }
  }
}

// The list handed to the backend service at launch is the rule's own: every folder it names (and the
// home folder) is one the rule refuses as a source, the installation folder among them.
TEST(NasOpenRule, TheBackendIsHandedTheFoldersTheRuleKeepsOut) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  test::ScopedEnv home_env("HOME", home.string());
  test::ScopedEnv data_env("XDG_DATA_HOME", "relative/share");  // ignored, as the XDG rules say
  test::ScopedEnv config_env("XDG_CONFIG_HOME", (dir / "config").string());
  const auto doc = nlohmann::json::parse(own_folders_json());
  EXPECT_EQ(doc.at("home"), home.string());
  std::vector<std::string> own;
  for (const auto& p : doc.at("own")) own.push_back(p.get<std::string>());
  EXPECT_EQ(own, (std::vector<std::string>{(home / ".local" / "share" / "com.zembra.desktop").string(),
                                           (home / ".local" / "share" / "com.vovureva.app").string(),
                                           (dir / "config" / "zembra-ai").string(), platform::paths::exe_dir().string()}));
  for (const auto& p : own) EXPECT_TRUE(refused_nas_root(p)) << p;
  EXPECT_TRUE(refused_nas_root(home));
  EXPECT_FALSE(refused_nas_root(home / "Documents"));
}

TEST(NasOpenRule, ReadsTheBackendListAndSkipsEntriesOfAnotherShape) {
  auto list = parse_nas_sources(R"([
    {"id":"1","kind":"local","path":"/mnt/a","enabled":true,"label":"A"},
    {"kind":"smb","path":"smb://h/s","enabled":"yes"},
    {"kind":"smb","enabled":true},
    7,
    {"kind":"smb","path":"smb://h/t","enabled":false}
  ])");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, "/mnt/a");
  EXPECT_FALSE((*list)[1].enabled);
  EXPECT_FALSE(parse_nas_sources(R"({"error":"x"})"));
  EXPECT_FALSE(parse_nas_sources("not json"));
}

}  // namespace
}  // namespace zembra::main
