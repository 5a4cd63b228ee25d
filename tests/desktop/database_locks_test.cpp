// The real program keeps SQLite's locks on its database for the whole run (past the start-up snapshot, the
// encryption status and a backup), so another process that opens the same database and closes it again
// leaves the program's write-ahead log alone: every write of both survives a hard kill of the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "db/database.h"
#include "platform/paths.h"
#include "support/desktop_program.h"
#include "support/program_database.h"

namespace {

using namespace std::chrono_literals;
using zembra::test::BridgeClient;
using zembra::test::Program;
using zembra::test::TempDir;

// The number of POSIX locks process `pid` holds on the file `path` (/proc/locks: "N: POSIX ADVISORY READ
// pid maj:min:inode start end").
int locks_held(pid_t pid, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/proc/locks");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, rw, owner, device;
    words >> id >> kind;
    if (kind == "->") words >> kind;  // a waiting lock
    words >> mode >> rw >> owner >> device;
    if (kind != "POSIX" || owner != std::to_string(pid)) continue;
    const auto colon = device.rfind(':');
    if (colon != std::string::npos && device.substr(colon + 1) == std::to_string(st.st_ino)) ++n;
  }
  return n;
}

// The value of a config row in the database of `home`, opened from this process.
std::string config_value(const zembra::db::DbPool& pool, const std::string& key) {
  auto v = pool.query_value("SELECT value FROM config WHERE key = ?1", {key});
  return v && *v ? (*v)->as_text() : "<none>";
}

TEST(DatabaseLocks, HeldForTheWholeRunSoAnotherProcessLeavesTheLogAlone) {
  TempDir home;
  {
    // A first run creates the database; the snapshot is taken from the second start on.
    Program first({.home = home.path()});
    BridgeClient b(first, 20s);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    b.ok("config_set", {{"key", "first_run"}, {"value", "yes"}});
  }
  Program p({.home = home.path()});
  BridgeClient b(p, 20s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  b.ok("config_set", {{"key", "before"}, {"value", "program"}});

  zembra::test::ProgramDatabase files(home.path());
  const std::filesystem::path db_file = zembra::platform::paths::app_data_dir() / zembra::db::kDatabaseFile;
  ASSERT_TRUE(std::filesystem::exists(db_file.string() + ".bak")) << "the start-up snapshot was taken";
  EXPECT_GT(locks_held(p.child->pid(), db_file), 0) << "the running program holds no SQLite lock on its database";
  // Commands that look at the file or copy it leave the locks too.
  EXPECT_EQ(b.ok("db_encryption_status").value("encrypted", false), true);
  EXPECT_GT(locks_held(p.child->pid(), db_file), 0) << "after db_encryption_status";
  auto [backup_status, backup] = b.call("perform_automated_backup", {{"target", "Local"}}, 60s);
  ASSERT_EQ(backup_status, 200) << backup;
  EXPECT_GT(locks_held(p.child->pid(), db_file), 0) << "after a backup";

  // Another process reads and writes the database through SQLite, and closes it again, twice over while
  // the program writes too.
  for (int round = 0; round < 2; ++round) {
    auto other = zembra::db::DbPool::open({.path = db_file.string(), .key = zembra::db::read_vault_key()});
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(config_value(*other, "before"), "program");
    ASSERT_TRUE(other->execute("INSERT INTO config (key, value) VALUES (?1, 'other')", {"other_" + std::to_string(round)}));
    other->close();
    b.ok("config_set", {{"key", "after_" + std::to_string(round)}, {"value", "program"}});
    EXPECT_GT(locks_held(p.child->pid(), db_file), 0) << "round " << round;
  }

  // A hard end: what survives is what reached the log the program still writes.
  p.child->signal(SIGKILL);
  p.child->wait();
  auto after = zembra::db::DbPool::open({.path = db_file.string(), .key = zembra::db::read_vault_key()});
  ASSERT_TRUE(after) << after.error().message;
  for (const char* key : {"first_run", "before"}) EXPECT_NE(config_value(*after, key), "<none>") << key;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(config_value(*after, "other_" + std::to_string(round)), "other") << round;
    EXPECT_EQ(config_value(*after, "after_" + std::to_string(round)), "program") << round;
  }
  EXPECT_EQ((*after->query_value("PRAGMA integrity_check"))->as_text(), "ok");
  after->close();
}

}  // namespace
