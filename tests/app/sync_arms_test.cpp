// The synchronous arms bound to existing bodies, driven through the program's dispatcher with a real
// in-memory credential store and real files in a temporary home.
#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "dispatch_harness.h"
#include "governor/governor.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "support/test_env.h"

namespace zembra::main {
namespace {

// Each test gets its own home, empty credential store and dispatcher, so nothing stored by one
// reaches another.
class SyncArms : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    register_all_commands(h.d());
  }
  // The credential store is set for the whole process, so it is taken out again before the next
  // test.
  void TearDown() override { platform::set_credential_store(nullptr); }
  test::TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> store_ = platform::make_in_memory_credential_store();
  test::DispatchHarness h;
};

// The steps run in order against one store. isRefresh picks one of two separate entries: storing
// acc-2 replaces acc-1, and storing ref-1 leaves acc-1 readable. After the clear the refresh token
// is gone as well.
TEST_F(SyncArms, SessionTokens) {
  const std::pair<const char*, const char*> steps[] = {
      {"clear_session_tokens", "null"},  // nothing stored: still null
      {"get_session_token {\"isRefresh\":false}", "ERR:No matching entry found in secure storage"},
      {"store_session_token {\"token\":\"acc-1\",\"isRefresh\":false}", "null"},
      {"store_session_token {\"token\":\"ref-1\",\"isRefresh\":true}", "null"},
      {"get_session_token {\"isRefresh\":false}", R"("acc-1")"},
      {"get_session_token {\"isRefresh\":true}", R"("ref-1")"},
      {"store_session_token {\"token\":\"acc-2\",\"isRefresh\":false}", "null"},
      {"get_session_token {\"isRefresh\":false}", R"("acc-2")"},
      {"clear_session_tokens", "null"},
      {"get_session_token {\"isRefresh\":true}", "ERR:No matching entry found in secure storage"},
      {"clear_session_tokens", "null"},
  };
  for (auto [call, reply] : steps) {
    SCOPED_TRACE(call);
    std::string_view c(call);
    // A step is a command name, optionally followed by a blank and its payload. Only the first
    // blank splits, so later ones would stay in the payload; "clear_session_tokens" has none and
    // is sent with {}.
    auto space = c.find(' ');
    std::string name(c.substr(0, space));
    std::string payload = space == std::string_view::npos ? "{}" : std::string(c.substr(space + 1));
    EXPECT_EQ(h.call(name, payload.c_str()), reply);
  }
}

// Goes through three situations: no AppState registered, where the dispatcher itself refuses; a
// state without a session; and a state with an open session.
TEST_F(SyncArms, IdentityLockLocksTheGovernorSessionAndAlwaysSaysTrue) {
  EXPECT_EQ(h.call("identity_lock", "{}"),
            "ERR:state not managed for field `state` on command `identity_lock`. You must call `.manage()` before "
            "using this command");
  auto state = std::make_shared<AppState>();
  h.state.manage(state);
  governor::Governor& g = *state->governor;
  EXPECT_EQ(h.call("identity_lock", "{}"), "true");  // no session: stays empty
  EXPECT_EQ(h.call("identity_lock", "{}"), "true");
  EXPECT_FALSE(g.session().has_value());
  // Opens a session first, so that the lock has something to change; the access check that follows
  // proves python_exec was allowed before it.
  governor::set_session(g);
  EXPECT_TRUE(governor::check_tool_access(g, "python_exec").has_value());
  // The payload's "state" key has the name of the command's managed parameter, but the registered
  // AppState is used and the number is ignored.
  EXPECT_EQ(h.call("identity_lock", R"({"state":1})"), "true");
  ASSERT_TRUE(g.session().has_value());
  // Locking keeps the session and only clears its unlocked flag, so has_value stays true while
  // tool access is refused.
  EXPECT_FALSE(g.session()->unlocked);
  EXPECT_EQ(governor::check_tool_access(g, "python_exec").error().message,
            "VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
}

TEST_F(SyncArms, DatabaseEncryptionStatus) {
  const auto db = platform::paths::app_data_dir() / "zembra.db";
  std::filesystem::create_directories(db.parent_path());
  EXPECT_EQ(h.call("db_encryption_status", "{}"),
            R"({"encrypted":false,"db_exists":false,"vault_key_present":false,"credential_store_available":true})");
  // The length is given because the text holds a zero byte, at which a plain C string would end:
  // 15 characters, the zero and "rest" make 20. The first 16 bytes are the header of an ordinary
  // SQLite file, hence encrypted is false.
  test::write_file(db, std::string("SQLite format 3\0rest", 20));
  EXPECT_EQ(h.call("db_encryption_status", "{}"),
            R"({"encrypted":false,"db_exists":true,"vault_key_present":false,"credential_store_available":true})");
  // 4096 bytes without that header are reported as encrypted; no real encrypted database is
  // needed.
  test::write_file(db, std::string(4096, '\x5a'));
  // Goes into store_, which SetUp made the process's credential store, and so turns
  // vault_key_present to true.
  ASSERT_TRUE(secure_store::set_entry("vault-key", std::string(64, 'a')));
  EXPECT_EQ(h.call("db_encryption_status", "{}"),
            R"({"encrypted":true,"db_exists":true,"vault_key_present":true,"credential_store_available":true})");
}

TEST_F(SyncArms, EscrowPayloadArgumentIsReadByItsRecordRules) {
  // Whatever the body does later, these are refused while decoding.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"payload":"x","identityPassword":"p"})",
       "ERR:invalid args `payload` for command `decrypt_from_escrow`: invalid type: string \"x\", expected struct "
       "EscrowPayload"},
      {R"({"payload":{"encrypted_vault_key":"ab"},"identityPassword":"p"})",
       "ERR:invalid args `payload` for command `decrypt_from_escrow`: missing field `nonce`"},
      {R"({"payload":{"encrypted_vault_key":"ab","nonce":1},"identityPassword":"p"})",
       "ERR:invalid args `payload` for command `decrypt_from_escrow`: invalid type: integer `1`, expected a string"},
      {R"({"payload":["ab","cd"]})",
       "ERR:invalid args `identityPassword` for command `decrypt_from_escrow`: command decrypt_from_escrow missing "
       "required key identityPassword"},
  };
  // The first three cases give a password and fail on payload: wrong type, absent field, wrong
  // field type. The last leaves the password out, and that is what gets reported, although its
  // payload is an array of only two strings.
  for (auto [payload, reply] : cases) {
    SCOPED_TRACE(payload);
    EXPECT_EQ(h.call("decrypt_from_escrow", payload), reply);
  }
}

TEST_F(SyncArms, AcceleratorProfileIgnoresThePayload) {
  // Fixes the reported memory at 6144 MB, so vram_mb does not depend on the graphics card of the
  // machine running the test.
  test::ScopedEnv vram("ZEMBRA_VRAM_MB_OVERRIDE", "6144");
  const char* expected =
      R"({"gpu_tier":"Mid","vram_mb":6144,"flash_attention":false,"speculative_decode":false,"quant_level":"Q4_K_M"})";
  EXPECT_EQ(h.call("get_accel_profile", "{}"), expected);
  EXPECT_EQ(h.call("get_accel_profile", R"({"anything":[1,2]})"), expected);
}

}  // namespace
}  // namespace zembra::main
