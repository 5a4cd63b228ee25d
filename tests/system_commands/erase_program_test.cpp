// Erasing all data through the real headless program and its bridge: a used installation (PIN, a local
// backup, the recovery escrow, a session token, a file received from a peer) is erased, the program wipes
// it before it ends with exit code 0, and the next start on the same home is a fresh one. The same when the program is killed while the backend
// stand-in still holds the erase request.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/pending_erase.h"
#include "platform/credential_store.h"
#include "support/desktop_program.h"
#include "support/stub_server.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// A program with every store in use.
void use_everything(zembra::test::BridgeClient& b) {
  ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
  ASSERT_EQ(b.call("set_master_pin", {{"pin", "2468"}}).first, 200);
  // A failed attempt is counted in the lock-out entries.
  ASSERT_EQ(b.refused("verify_master_pin", {{"pin", "0000"}}), "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.");
  auto [made, code] = b.call("ensure_backup_escrow");
  ASSERT_EQ(made, 200);
  ASSERT_TRUE(code.is_string()) << code;
  ASSERT_EQ(b.call("confirm_backup_recovery", {{"lastCharacters", code.get<std::string>().substr(35)}}).first, 200);
  auto [status, path] = b.call("perform_automated_backup", {{"target", "Local"}}, 60s);
  ASSERT_EQ(status, 200) << path;
  ASSERT_EQ(b.call("store_session_token", {{"token", "a-session-token"}, {"isRefresh", false}}).first, 200);
  ASSERT_EQ(b.ok("get_session_token", {{"isRefresh", false}}), "a-session-token");
  ASSERT_NE(b.ok("identity_has_pin"), 0);
  ASSERT_EQ(b.ok("backup_recovery_status"), true);
}

// A file fetched from a peer device, where received files arrive (the runtime folder of the home).
fs::path received_file(const fs::path& home) { return home / "run/zembra_p2p_recv/minutes.pdf"; }
void receive_a_file(const fs::path& home) {
  fs::create_directories(received_file(home).parent_path());
  zembra::test::write_file(received_file(home), "%PDF-1.4 minutes");
}

// The file credential store of a program's home.
std::shared_ptr<zembra::platform::CredentialStore> credentials(const fs::path& home) {
  return zembra::platform::make_file_credential_store(home / ".config/zembra-ai");
}

// The vault key of the installation about to be erased.
std::string vault_key(const fs::path& home) {
  auto key = credentials(home)->get("zembra-ai", "vault-key");
  EXPECT_TRUE(key);
  return key ? *key : std::string();
}

// Nothing of the erased installation is on disk (its credential entries, data folders, received files).
void expect_wiped(const fs::path& home) {
  const fs::path data = home / ".local/share/com.zembra.desktop";
  for (const char* gone : {"zembra.db", "zembra.db-wal", "backups", "backend-data", "vault-key.escrow", "webview",
                           zembra::db::kEraseMarker})
    EXPECT_FALSE(fs::exists(data / gone)) << gone;
  EXPECT_FALSE(fs::exists(received_file(home)));
  auto store = credentials(home);
  for (const char* gone : {"vault-key", "master-pin", "pin-attempts", "access-token", "backend-jwt-secret"})
    EXPECT_FALSE(store->get("zembra-ai", gone)) << gone;
}

// The next start on the same home: nothing of the erased installation is left.
void expect_fresh(const fs::path& home, const std::string& old_key) {
  zembra::test::Program next({.home = home});
  zembra::test::BridgeClient b(next, 30s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  EXPECT_EQ(b.ok("identity_has_pin"), 0);
  EXPECT_EQ(b.ok("backup_recovery_status"), false);
  EXPECT_EQ(b.refused("get_session_token", {{"isRefresh", false}}), "No matching entry found in secure storage");
  const fs::path data = home / ".local/share/com.zembra.desktop";
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(data / "backups") || fs::is_empty(data / "backups", ec));
  EXPECT_FALSE(fs::exists(data / zembra::db::kEraseMarker));
  EXPECT_FALSE(fs::exists(received_file(home)));
  next.child->stop(10s);
  // The credential entries the erased installation wrote are gone; the new start made a new key.
  auto store = credentials(home);
  for (const char* gone : {"master-pin", "pin-attempts", "access-token"}) EXPECT_FALSE(store->get("zembra-ai", gone)) << gone;
  auto new_key = store->get("zembra-ai", "vault-key");
  ASSERT_TRUE(new_key);
  EXPECT_NE(*new_key, old_key);
  // The wipe's own lines are in the log of the start that ran it.
  EXPECT_NE(zembra::test::program_log(home).find("Factory reset complete"), std::string::npos);
}

TEST(EraseProgram, ErasesEverythingAtOnceAndEndsWithZero) {
  zembra::test::TempDir home;
  std::string old_key;
  {
    zembra::test::Program program({.home = home.path()});
    zembra::test::BridgeClient b(program, 30s);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    use_everything(b);
    receive_a_file(home.path());
    old_key = vault_key(home.path());
    EXPECT_EQ(b.ok("erase_all_data", json::object(), 30s), nullptr);
    auto exit = program.child->wait_for(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->code, 0);
  }
  // Gone at once, before any next start: the user may uninstall or hand the computer over now.
  expect_wiped(home.path());
  expect_fresh(home.path(), old_key);
}

TEST(EraseProgram, AKillWhileTheBackendHoldsTheRequestStillEndsInAWipe) {
  zembra::test::TempDir home;
  std::string old_key;
  zembra::test::StubServer backend;
  backend.on("POST", "/api/system/erase-local-data", {.status = 200, .body = "{}", .delay = 10s});
  {
    zembra::test::Program program({.home = home.path(), .env = {{"BACKEND_URL", backend.url()}}});
    zembra::test::BridgeClient b(program, 30s);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    use_everything(b);
    receive_a_file(home.path());
    old_key = vault_key(home.path());
    // Killed before it answers: the call ends without a reply.
    std::thread erase([&] { (void)program.ipc(b.base, b.token, "erase_all_data", "{}", 30s); });
    ASSERT_TRUE(backend.wait_for("/api/system/erase-local-data", 20s));
    program.child->signal(SIGKILL);
    erase.join();
    (void)program.child->wait_for(10s);
  }
  backend.stop();
  expect_fresh(home.path(), old_key);
}

}  // namespace
