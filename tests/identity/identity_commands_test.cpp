// The identity commands and the governor session as the UI calls them through the dispatcher, over a
// real encrypted database and the in-memory credential store.
#include <gtest/gtest.h>

#include <future>

#include "app/app_state.h"
#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "config/sealing.h"
#include "db/db_fixture.h"
#include "identity/pin.h"
#include "node/node_identity.h"
#include "peer_sync/activation.h"

namespace zembra {
namespace {

// The first two texts have no "ERR:" because check_tool_access returns them bare and the
// dispatcher adds the prefix to a failed command. kPinNotSet is compared with command replies
// alone and so includes it.
constexpr const char* kAuthRequired =
    "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.";
constexpr const char* kVaultLocked = "VAULT_LOCKED: The vault is locked. Call identity_unlock first.";
constexpr const char* kPinNotSet = "ERR:PIN_NOT_SET: No master PIN configured. Call identity_set_pin first.";
constexpr const char* kOpen = R"({"vault_open":true})";

// Five failures are allowed, so the first wrong PIN after a cleared count answers with 4.
std::string wrong(int left) {
  return "ERR:WRONG_PIN: Incorrect PIN. " + std::to_string(left) + " attempt(s) remaining before lockout.";
}

class IdentityCommands : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    // A hand-moved clock lets a test pass through the whole lock-out without waiting, and keeps
    // the remaining seconds exact.
    secure_store::set_pin_clock(&clock_);
    h_.state.manage(std::make_shared<db::DbPool>(pool_));
    h_.state.manage(app_);
    h_.state.manage(std::make_shared<peer_sync::PeerSyncState>());
    main::register_identity_commands(h_.d());
  }
  void TearDown() override {
    // The clock is a member of this fixture, so the pointer to it has to be withdrawn before the
    // fixture is destroyed.
    secure_store::set_pin_clock(nullptr);
    pool_.close();
  }

  // Asks the governor directly instead of through the dispatcher. It is the same object the
  // commands change, so this shows the effect of the command before it.
  std::string access(std::string_view name) {
    auto r = governor::check_tool_access(*app_->governor, name);
    return r ? "ok" : r.error().message;
  }
  std::string unlock(const std::string& pin) { return h_.call("identity_unlock", nlohmann::json{{"pin", pin}}); }
  std::string config(const char* key) {
    auto v = pool_.query_value("SELECT value FROM config WHERE key = ?1", {key});
    return *v ? (**v).as_text() : "<none>";
  }

  db::DbPool pool_;
  platform::ManualClock clock_;
  // Shared with the state the commands read, so a governor replaced here is the one they use from
  // then on.
  std::shared_ptr<main::AppState> app_ = std::make_shared<main::AppState>();
  test::DispatchHarness h_;
};

TEST_F(IdentityCommands, SessionFollowsSetUnlockLockAndReset) {
  // Every row starts from the state the row before left behind, so rows cannot be moved or dropped
  // singly. The answer with 4 attempts left appears three times because a right PIN in between, by
  // unlock or by reset, clears the count. The last such row also shows that a wrong PIN does not
  // close a session that is open.
  struct Step {
    const char* command;
    const char* args;
    std::string reply;
    const char* python_exec;  // check_tool_access("python_exec") afterwards
  } steps[] = {
      {"identity_has_pin", "{}", "0", kAuthRequired},
      {"identity_unlock", R"({"pin":"1234"})", kPinNotSet, kAuthRequired},
      {"identity_lock", "{}", "true", kAuthRequired},
      {"identity_lock", "{}", "true", kAuthRequired},
      {"identity_reset_pin", R"({"oldPin":"1234","newPin":"5678"})", "ERR:WRONG_PIN: Old PIN is incorrect.", kAuthRequired},
      {"identity_set_pin", R"({"pin":"123"})", "ERR:VALIDATION_ERR: PIN must be at least 4 characters.", kAuthRequired},
      {"identity_set_pin", R"({"pin":"1234"})", "true", "ok"},
      {"identity_has_pin", "{}", "4", "ok"},
      {"identity_lock", "{}", "true", kVaultLocked},
      {"identity_set_pin", R"({"pin":"9999"})",
       "ERR:PIN_ALREADY_SET: A master PIN is already set. Use identity_reset_pin with the current PIN to change it.",
       kVaultLocked},
      {"identity_unlock", R"({"pin":"9999"})", wrong(4), kVaultLocked},
      {"identity_unlock", R"({"pin":"1234"})", kOpen, "ok"},
      {"identity_lock", "{}", "true", kVaultLocked},
      {"identity_reset_pin", R"({"oldPin":"0000","newPin":"5678"})", wrong(4), kVaultLocked},
      {"identity_reset_pin", R"({"oldPin":"1234","newPin":"567"})", "true", "ok"},
      {"identity_has_pin", "{}", "3", "ok"},
      {"identity_unlock", R"({"pin":"1234"})", wrong(4), "ok"},
      {"identity_unlock", R"({"pin":"567"})", kOpen, "ok"},
      {"identity_unlock", "{}", "ERR:invalid args `pin` for command `identity_unlock`: command identity_unlock missing required key pin", "ok"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(h_.call(s.command, s.args), s.reply) << s.command << " " << s.args;
    EXPECT_EQ(access("python_exec"), s.python_exec) << "after " << s.command << " " << s.args;
  }
  EXPECT_FALSE(secure_store::get_entry("pin-attempts")) << "the last right PIN clears the count";
}

TEST_F(IdentityCommands, ToolAccessByName) {
  struct Case {
    const char* name;
    std::string none, unlocked, locked;
  } cases[] = {
      {"chat", "ok", "ok", "ok"},
      {"web_search", "ok", "ok", "ok"},
      {"Chat", kAuthRequired, "ok", kVaultLocked},
      {"vault_search", kAuthRequired, "ok", kVaultLocked},
      {"vault_sync", kAuthRequired, "ok", kVaultLocked},
      {"read_file", kAuthRequired, "ok", kVaultLocked},
  };
  for (const auto& c : cases) EXPECT_EQ(access(c.name), c.none) << c.name;
  // The columns have to be tried in the order none, unlocked, locked: clear_session leaves a
  // locked session behind, so this governor does not get back to the empty state.
  governor::set_session(*app_->governor);
  for (const auto& c : cases) EXPECT_EQ(access(c.name), c.unlocked) << c.name;
  governor::clear_session(*app_->governor);
  for (const auto& c : cases) EXPECT_EQ(access(c.name), c.locked) << c.name;
}

// The backend's secret opens all of its stores: only while no PIN is set or the session is unlocked.
TEST_F(IdentityCommands, LocalSecretFollowsThePinAndTheSession) {
  main::register_app_commands(h_.d());
  const std::string secret = h_.call("get_local_secret", "{}");
  ASSERT_EQ(secret.size(), 66u) << "no PIN yet: answered, " << secret;
  // Setting the first PIN opens a session, so the secret is still answered right after it. The
  // lock is what withdraws it, a wrong PIN does not bring it back, and the right one returns the
  // same secret as before.
  struct Step {
    const char* command;
    const char* args;
    std::string secret;  // get_local_secret afterwards
  } steps[] = {
      {"identity_lock", "{}", secret},  // no PIN: nothing to protect, a lock changes nothing
      {"identity_set_pin", R"({"pin":"2468"})", secret},
      {"identity_lock", "{}", std::string("ERR:") + kVaultLocked},
      {"identity_unlock", R"({"pin":"0000"})", std::string("ERR:") + kVaultLocked},
      {"identity_unlock", R"({"pin":"2468"})", secret},
  };
  for (const auto& s : steps) {
    h_.call(s.command, s.args);
    EXPECT_EQ(h_.call("get_local_secret", "{}"), s.secret) << "after " << s.command << " " << s.args;
  }
  // A new run (empty session slot) with a PIN set: refused before any unlock.
  app_->governor = std::make_shared<governor::Governor>();
  EXPECT_EQ(h_.call("get_local_secret", "{}"), std::string("ERR:") + kAuthRequired);
  // A PIN lookup that fails refuses too.
  pool_.close();
  EXPECT_EQ(h_.call("get_local_secret", "{}"), std::string("ERR:") + kAuthRequired);
  // An unlocked session is enough by itself: the secret is answered although the database is
  // closed and the PIN can no longer be looked up.
  governor::set_session(*app_->governor);
  EXPECT_EQ(h_.call("get_local_secret", "{}"), secret);
}

TEST_F(IdentityCommands, RightPinDuringALockOutOpensNoSession) {
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"2580"})"), "true");
  ASSERT_EQ(h_.call("identity_lock", "{}"), "true");
  // A second PIN, kept in the credential store beside the identity PIN in the database. Setting it
  // does not unlock the session locked just above.
  EXPECT_EQ(h_.call("set_master_pin", R"({"pin":"1"})"), "null");
  // Uses up four of the five attempts, with 4, 3, 2 and 1 left. The lock comes with the fifth
  // failure, made below against the other PIN.
  for (int left = 4; left >= 1; --left) ASSERT_EQ(unlock("0000"), wrong(left));
  // The credential-store PIN shares the count and the lock.
  EXPECT_EQ(h_.call("verify_master_pin", R"({"pin":"2"})"),
            "ERR:LOCKED: 5 failed attempts. Vault locked for 300 seconds.");
  // The right PIN gets the lock-out answer, so the lock is decided before the PIN can count.
  // Otherwise guessing could go on during the lock and a hit would open the session.
  EXPECT_EQ(unlock("2580"), "ERR:LOCKED: Too many failed attempts. Try again in 300 seconds.");
  EXPECT_EQ(access("vault_search"), kVaultLocked);
  EXPECT_EQ(h_.call("get_pin_status", "{}"), R"({"locked":true,"lockout_secs_remaining":300,"remaining_attempts":0})");
  // Moves exactly to the end of the 300 seconds, which shows that the lock is over at that moment
  // and not one second later.
  clock_.advance(std::chrono::seconds(300));
  EXPECT_EQ(unlock("2580"), kOpen);
  EXPECT_EQ(access("vault_search"), "ok");
}

TEST_F(IdentityCommands, IdentityAndCredentialStoreWrongPinsAddUp) {
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"1111"})"), "true");
  ASSERT_EQ(h_.call("set_master_pin", R"({"pin":"2222"})"), "null");
  EXPECT_EQ(unlock("0000"), wrong(4));
  EXPECT_EQ(unlock("0000"), wrong(3));
  EXPECT_EQ(h_.call("get_pin_status", "{}"), R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":3})");
  EXPECT_EQ(h_.call("verify_master_pin", R"({"pin":"0000"})"), wrong(2));
  // Three failures spread over both PINs have left 2 attempts; one success on either PIN clears
  // the shared count, so the status returns to 5.
  EXPECT_EQ(h_.call("verify_master_pin", R"({"pin":"2222"})"), "true");
  EXPECT_EQ(h_.call("get_pin_status", "{}"), R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})");
  // The prefix is 20 characters long, its second colon included.
  EXPECT_EQ(h_.call("set_master_pin", R"({"pin":"3333"})").substr(0, 20), "ERR:PIN_ALREADY_SET:");
}

TEST_F(IdentityCommands, PinLengthIsStoredInBytesAndReadLeniently) {
  // The literals are split after the A9 escape because the digits that follow would otherwise be
  // read as part of it.
  ASSERT_EQ(h_.call("identity_set_pin", nlohmann::json{{"pin", "\xC3\xA9" "12"}}), "true");  // 4 bytes, 3 characters
  EXPECT_EQ(config("master_pin_length"), "4");
  ASSERT_EQ(h_.call("identity_reset_pin", nlohmann::json{{"oldPin", "\xC3\xA9" "12"}, {"newPin", "\xC3\xA9" "123"}}), "true");
  EXPECT_EQ(config("master_pin_length"), "5");
  EXPECT_EQ(h_.call("identity_has_pin", "{}"), "5");
  // A missing, non-numeric or negative length is answered with 4, and so is 4294967296, one more
  // than an unsigned 32-bit number can hold. A leading plus sign is accepted, so "+7" gives 7.
  struct Case {
    std::optional<std::string> stored;
    const char* reply;
  } cases[] = {{std::nullopt, "4"}, {"abc", "4"}, {"+7", "7"}, {"-1", "4"}, {"4294967296", "4"}, {"12", "12"}};
  for (const auto& c : cases) {
    // Removing the row first lets the insert succeed in every round and makes the missing-row case
    // really missing.
    ASSERT_TRUE(pool_.execute("DELETE FROM config WHERE key = 'master_pin_length'"));
    if (c.stored)
      ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('master_pin_length', ?1)", {*c.stored}));
    EXPECT_EQ(h_.call("identity_has_pin", "{}"), c.reply) << c.stored.value_or("<none>");
  }
}

TEST_F(IdentityCommands, UnlockSealsPlainSensitiveValuesAndStartsSync) {
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"4444"})"), "true");
  // A value that is already sealed has to come through the unlock byte for byte; sealing it again
  // would leave a ciphertext inside a ciphertext.
  auto sealed_before = config::encrypt_value("already");
  ASSERT_TRUE(sealed_before);
  // The three rows are a sensitive plain value, a sensitive sealed one and an ordinary setting.
  // The old timestamp lets the check below see that sealing also stamped the row it changed.
  ASSERT_TRUE(pool_.execute(
      "INSERT INTO config (key, value, updated_at) VALUES ('brave_api_key', 'b-123', '2000-01-01 00:00:00'), "
      "('other_token', ?1, '2000-01-01 00:00:00'), ('theme', 'dark', '2000-01-01 00:00:00')",
      {*sealed_before}));
  // The session is already open from setting the PIN, and the unlock still runs the sealing pass
  // over the rows inserted since.
  ASSERT_EQ(unlock("4444"), kOpen);
  std::string brave = config("brave_api_key");
  ASSERT_TRUE(brave.starts_with("ENC:")) << brave;
  EXPECT_EQ(config::decrypt_value(brave), "b-123");
  auto stamped = pool_.query_value("SELECT updated_at FROM config WHERE key = 'brave_api_key'");
  EXPECT_NE((**stamped).as_text(), "2000-01-01 00:00:00");
  EXPECT_EQ(config("other_token"), *sealed_before);
  EXPECT_EQ(config("theme"), "dark");
  // The activation ran: replicated tables marked, then "sync-activated" {} to the window.
  auto activated = h_.events.wait_for("sync-activated", std::chrono::seconds(10));
  ASSERT_TRUE(activated) << "sync activation not started";
  EXPECT_EQ(activated->payload, nlohmann::json::object());
  // The tables are marked before the event is sent, so once the event has arrived the log can be
  // read without further waiting.
  EXPECT_EQ((*pool_.query_value("SELECT COUNT(*) FROM crdt_activation_log"))->as_int(), 3);
}

// A new device of an organisation syncs from its first PIN, not only from its next unlock.
TEST_F(IdentityCommands, TheFirstPinStartsSyncAsAnUnlockDoes) {
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"123"})"), "ERR:VALIDATION_ERR: PIN must be at least 4 characters.");
  // Has to come before the accepted PIN, whose own event would end this wait. When all is well it
  // lasts the full 300 milliseconds, because there is nothing to receive.
  EXPECT_FALSE(h_.events.wait_for("sync-activated", std::chrono::milliseconds(300))) << "a refused PIN starts nothing";
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"2580"})"), "true");
  auto activated = h_.events.wait_for("sync-activated", std::chrono::seconds(10));
  ASSERT_TRUE(activated) << "sync activation not started by the first PIN";
  EXPECT_EQ(activated->payload, nlohmann::json::object());
  EXPECT_EQ((*pool_.query_value("SELECT COUNT(*) FROM crdt_activation_log"))->as_int(), 3);
  EXPECT_EQ(access("python_exec"), "ok");
}

TEST_F(IdentityCommands, UnlockWithoutAVaultKeyStillOpensAndLeavesValuesPlain) {
  ASSERT_EQ(h_.call("identity_set_pin", R"({"pin":"4444"})"), "true");
  ASSERT_TRUE(pool_.execute("INSERT INTO config (key, value) VALUES ('brave_api_key', 'b-123')"));
  // The database was opened earlier and stays usable through its pool; what goes missing is the
  // key for sealing values.
  ASSERT_TRUE(store_->remove("zembra-ai", "vault-key"));
  // Sealing is a side step of the unlock: without a key it is skipped, the value stays readable as
  // it was, and the right PIN still opens the vault.
  EXPECT_EQ(unlock("4444"), kOpen);
  EXPECT_EQ(config("brave_api_key"), "b-123");
}

}  // namespace
}  // namespace zembra
