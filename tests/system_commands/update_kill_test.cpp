// An installation killed with SIGKILL after each of its steps, in a process of its own, and then the
// program started from the folder: whatever the moment, exactly one version is there, whole, and it
// starts. Until the new program is in place the start puts the installed version back, with the copies
// its last installation kept; after, the new version stays and only it and its ".previous" copies are
// left. The installed program is the real one (it repairs the folder first thing at its start); the new
// one is a small script.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <map>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "system_commands/update.h"
#include "update_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace sc = zembra::system_commands;
namespace proc = zembra::platform::process;
using namespace std::chrono_literals;

const char* kKillAt = "ZEMBRA_TEST_UPDATE_KILL_AT";

// Every file and folder below `root`: a file by its content, the large program by its identity.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (it->is_directory()) out[rel] = "<dir>";
    else if (st.st_size > (1 << 20)) out[rel] = "<inode " + std::to_string(st.st_ino) + ">";
    else out[rel] = zembra::test::read_file(it->path());
  }
  return out;
}

// The child: installs the package the parent prepared and is killed after step number ZEMBRA_TEST_UPDATE_KILL_AT.
TEST(UpdateKillInner, InstallsUntilKilled) {
  const char* at = std::getenv(kKillAt);
  if (at == nullptr) GTEST_SKIP() << "runs only as the child of UpdateKill";
  const fs::path work = std::getenv("ZEMBRA_TEST_UPDATE_WORK");
  zembra::test::StubServer service;
  service.on("GET", "/pkg.zip", {.body = zembra::test::read_file(work / "package.zip"), .content_type = "application/zip"});
  service.on("GET", zembra::test::kRunningUpdatePath,
             {.body = nlohmann::json{{"version", "0.1.9"},
                                     {"url", service.url() + "/pkg.zip"},
                                     {"signature", zembra::test::base64_encode(zembra::test::read_file(work / "package.minisig"))}}
                          .dump()});
  sc::UpdaterSettings s;
  s.endpoint = service.url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  s.pubkey = zembra::test::read_file(work / "pubkey");
  s.current_version = "0.1.8";
  s.arch = zembra::test::kUpdateArch;
  s.download_dir = work / "data";
  s.program_dir = work / "app";
  const int kill_at = std::atoi(at);
  int steps = 0;
  s.step = [&](std::string_view step) {
    zembra::test::write_file(work / "last-step", std::string(step));
    if (++steps == kill_at) ::kill(::getpid(), SIGKILL);
  };
  auto r = sc::install_update(s);
  ASSERT_TRUE(r) << r.error().message;
}

TEST(UpdateKill, AKillAfterAnyStepLeavesOneWholeVersionThatStarts) {
  if (std::getenv(kKillAt) != nullptr) GTEST_SKIP() << "parent-only test";
  zembra::test::TempDir work;
  const fs::path app = work.path() / "app";
  const fs::path real_program = zembra::test::build_dir() / "zembra-desktop";
  zembra::test::MinisignKeyPair key;
  const fs::path zip = work.path() / "package.zip";
  zembra::test::write_zip(zip, {{"zembra-desktop", "#!/bin/sh\necho new program \"$@\"\n", S_IFREG | 0755},
                                {"bin/", "", S_IFDIR | 0755},
                                {"bin/version", "new"},
                                {"resources/version", "new"},
                                {"lib/extra", "only in the new version"}});
  zembra::test::write_file(work.path() / "package.minisig",
                           key.sign_file(zip, false, zembra::test::release_comment("0.1.9")));
  zembra::test::write_file(work.path() / "pubkey", key.pubkey_setting());

  // The installed 0.1.8 (the real program, linked in), with what its own last installation kept.
  auto install_old = [&] {
    fs::remove_all(app);
    fs::create_directories(app / "bin");
    fs::create_directories(app / "resources");
    fs::create_directories(app / "bin.previous");
    fs::create_hard_link(real_program, app / "zembra-desktop");
    zembra::test::write_file(app / "bin/version", "old");
    zembra::test::write_file(app / "resources/version", "old");
    zembra::test::write_file(app / "libonnxruntime.so.1", "not in the package");
    zembra::test::write_file(app / "zembra-desktop.previous", "older program");
    zembra::test::write_file(app / "bin.previous/version", "older");
  };
  install_old();
  const auto old_tree = snapshot(app);
  std::vector<std::string> undone, finished;
  for (int kill_at = 1;; ++kill_at) {
    SCOPED_TRACE("killed after step " + std::to_string(kill_at));
    install_old();
    fs::remove(work.path() / "last-step");
    auto child = proc::Child::spawn(
        {.program = zembra::platform::paths::exe_path(),
         .args = {"--gtest_filter=UpdateKillInner.*"},
         .env = {{kKillAt, std::to_string(kill_at)}, {"ZEMBRA_TEST_UPDATE_WORK", work.path().string()}}});
    ASSERT_TRUE(child);
    auto exit = (*child)->wait_for(60s);
    ASSERT_TRUE(exit) << "the installation did not end";
    const bool killed = exit->signal == SIGKILL;
    if (!killed) {
      // No step left to be killed after: the installation ran to its end.
      EXPECT_EQ(exit->code, 0);
      break;
    }
    const std::string step = zembra::test::read_file(work.path() / "last-step");
    SCOPED_TRACE("the last step on disk: " + step);

    // The program starts from the folder.
    std::string out;
    auto started = proc::Child::spawn({.program = app / "zembra-desktop", .args = {"--version"}},
                                      {.on_stdout_line = [&](std::string_view l) { out += std::string(l); }});
    ASSERT_TRUE(started);
    auto ran = (*started)->wait_for(30s);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->code, 0);
    if (out == "zembra-desktop " + std::string(ZEMBRA_VERSION)) {
      // The installed version, exactly as it was, and nothing of the attempt.
      EXPECT_EQ(snapshot(app), old_tree);
      undone.push_back(step);
      continue;
    }
    EXPECT_EQ(out, "new program --version");
    // The new version; what its own start clears (this one is a script) is cleared here.
    auto r = sc::finish_interrupted_update(app);
    ASSERT_TRUE(r) << r.error().message;
    auto tree = snapshot(app);
    for (const char* gone : {".update-staging", ".update-retired", ".update-swap"}) EXPECT_FALSE(tree.contains(gone)) << gone;
    EXPECT_EQ(tree["bin/version"], "new");
    EXPECT_EQ(tree["resources/version"], "new");
    EXPECT_EQ(tree["lib/extra"], "only in the new version");
    EXPECT_EQ(tree["libonnxruntime.so.1"], "not in the package");
    // What it replaced waits beside it; the copies of the installation before are gone.
    EXPECT_EQ(tree["zembra-desktop.previous"], old_tree.at("zembra-desktop"));
    EXPECT_EQ(tree["bin.previous/version"], "old");
    EXPECT_EQ(tree["resources.previous/version"], "old");
    finished.push_back(step);
  }
  // Killed before the program's switch the start went back; after it, forward.
  EXPECT_GE(undone.size(), 8u);
  ASSERT_FALSE(undone.empty());
  EXPECT_EQ(undone.front(), "unpacked");
  EXPECT_EQ(undone.back(), "kept zembra-desktop");
  EXPECT_EQ(finished, (std::vector<std::string>{"switched zembra-desktop", "cleared"}));
}

}  // namespace
