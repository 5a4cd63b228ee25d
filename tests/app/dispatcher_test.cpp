// The dispatcher as the program builds it (register_all_commands) and its behaviour around the bodies:
// name matching, sync and async running, the one reply per call, reply writing, the commands it answers
// itself and the path check in front of the file-reading commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <future>
#include <regex>
#include <thread>

#include "app/app_state.h"
#include "app/command_table.h"
#include "app/commands.h"
#include "app/local_secret.h"
#include "app/setup_status.h"
#include "db/pool.h"
#include "dispatch_harness.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace zembra::main {
namespace {

// Commands whose body is not bound yet. When you bind one, remove it here: this list only shrinks.
const std::vector<std::string_view> kExpectedUnbound = {
    // vault
    // query
    // chat
    // agent
    // connectors
    // network
    // sync
    // cloud
    // diagnostics
};

class ProgramDispatcher : public ::testing::Test {
 protected:
  void SetUp() override { register_all_commands(h.d()); }
  test::DispatchHarness h;
};

TEST_F(ProgramDispatcher, ReceivedDocumentsAreReadWholeBeforeTheBodyRuns) {
  // An empty pool handle: a body that ran would fail on it, not on the document.
  h.state.manage(std::make_shared<db::DbPool>());
  h.state.manage(std::make_shared<AppState>());
  EXPECT_EQ(h.call("vault_sync_receive", R"({"remoteDocs":[{"node_id":"n","entity_id":"e","updated_at_ms":1,)"
                                         R"("source":"s","external_id":"x","title":"t"}]})"),
            "ERR:invalid args `remoteDocs` for command `vault_sync_receive`: missing field `content`");
  EXPECT_EQ(h.call("vault_sync_receive", R"({"remoteDocs":[{"node_id":"n","entity_id":"e","updated_at_ms":-5,)"
                                         R"("source":"s","external_id":"x","title":"t","content":"c"}]})"),
            "ERR:invalid args `remoteDocs` for command `vault_sync_receive`: invalid value: integer `-5`, expected u64");
}

TEST_F(ProgramDispatcher, UnboundCommandsAreExactlyTheExpectedOnesAndSayNotImplemented) {
  EXPECT_EQ(h.d().unbound(), kExpectedUnbound);
  // Arguments are decoded before any body runs (bound or not).
  EXPECT_EQ(h.call("connect_direct_ip", R"({"ip":"10.0.0.2","port":70000})"),
            "ERR:invalid args `port` for command `connect_direct_ip`: invalid value: integer `70000`, expected u16");
  for (std::string_view name : kExpectedUnbound) {
    const Command* c = find_command(name);
    bool needs_arguments = std::any_of(c->params.begin(), c->params.end(),
                                       [](const Param& p) { return p.kind != Kind::App; });
    if (needs_arguments) continue;
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(h.call(std::string(name), "{}"), "ERR:NOT_IMPLEMENTED: " + std::string(name));
  }
}

TEST_F(ProgramDispatcher, NamesMatchExactly) {
  for (const char* name : {"Greet", "GREET", "", "greet ", " greet", "gree", "greetx", "greet\n", "plugin:app|version"}) {
    SCOPED_TRACE(name);
    bool handled = true;
    EXPECT_EQ(h.call(name, main::Payload(nlohmann::json::object()), &handled), "NOT HANDLED");
    EXPECT_FALSE(handled);
  }
  // The bridge entry rejects an unknown name with the not-found text, carrying the name as sent.
  std::string got;
  h.d().invoke_text("Greet", nlohmann::json::object(), [&](Result<std::string> r) { got = test::settled(r); });
  EXPECT_EQ(got, "ERR:Command Greet not found");
  Result<nlohmann::json> reply = nlohmann::json();
  h.d().invoke("greet ", nlohmann::json::object(), [&](Result<nlohmann::json> r) { reply = r; });
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "Command greet  not found");
}

TEST_F(ProgramDispatcher, Greet) {
  EXPECT_EQ(h.call("greet", R"({"name":"Ada"})"), R"("Hello, Ada! You are running ZEMBRA AI.")");
  EXPECT_EQ(h.call("greet", R"({"name":""})"), R"("Hello, ! You are running ZEMBRA AI.")");
  // The bridge shape gets the same value as JSON.
  Result<nlohmann::json> reply = nlohmann::json();
  h.d().invoke("greet", {{"name", "Grace \"G\""}}, [&](Result<nlohmann::json> r) { reply = r; });
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Hello, Grace \"G\"! You are running ZEMBRA AI.");
}

TEST_F(ProgramDispatcher, SetupStatusReadsTheRegisteredStatusPhaseFirst) {
  EXPECT_EQ(h.call("get_setup_status", "{}"),
            "ERR:state not managed for field `state` on command `get_setup_status`. You must call `.manage()` before "
            "using this command");
  auto status = std::make_shared<SetupStatus>();
  h.state.manage(status);
  EXPECT_EQ(h.call("get_setup_status", "{}"), R"({"phase":"preparing","detail":"Preparing…"})");
  status->set("starting", "Starting the local service");
  EXPECT_EQ(h.call("get_setup_status", R"({"state":"ignored"})"),
            R"({"phase":"starting","detail":"Starting the local service"})");
}

TEST_F(ProgramDispatcher, CallsDuringSetupWaitForItThenFindTheirState) {
  using namespace std::chrono_literals;
  h.d().hold_calls(30s);
  auto early = std::async(std::launch::async, [this] { return h.call("get_setup_status", "{}"); });
  auto early_async = std::async(std::launch::async, [this] { return h.call("p2p_server_addr", "{}"); });
  EXPECT_EQ(early.wait_for(200ms), std::future_status::timeout) << "the call did not wait for setup";
  // Setup registers its states, then lets the calls go on.
  h.state.manage(std::make_shared<SetupStatus>());
  h.state.manage(std::make_shared<P2pServerState>());
  h.d().release_calls();
  EXPECT_EQ(early.get(), R"({"phase":"preparing","detail":"Preparing…"})");
  EXPECT_EQ(early_async.get(), R"("")");
  // Calls after setup do not wait.
  EXPECT_EQ(h.call("greet", R"({"name":"Ada"})"), R"("Hello, Ada! You are running ZEMBRA AI.")");
}

TEST_F(ProgramDispatcher, ACallWaitsForSetupOnlyUpToTheLimit) {
  using namespace std::chrono_literals;
  h.d().hold_calls(100ms);
  const auto start = std::chrono::steady_clock::now();
  // Still starting: said in words, never the state-not-managed text.
  EXPECT_EQ(h.call("get_setup_status", "{}"),
            "ERR:STARTING: ZEMBRA is still starting; get_setup_status is not ready yet. Try again in a moment.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  h.d().release_calls();
}

// Once setup has ended, a state it did not register is its failure: the failed status's detail, or, with
// no failure recorded, a plain request to restart. Never the state-not-managed text.
TEST_F(ProgramDispatcher, AStateMissingAfterSetupIsTheSetupFailureInWords) {
  h.d().hold_calls(std::chrono::milliseconds(10));
  h.d().release_calls();
  EXPECT_EQ(h.call("p2p_server_addr", "{}"),
            "ERR:SETUP_INCOMPLETE: ZEMBRA did not finish starting, so p2p_server_addr cannot run. Restart ZEMBRA.");
  auto status = std::make_shared<SetupStatus>();
  status->set_final("failed", "VAULT_KEY_MISSING: the key is gone");
  h.state.manage(status);
  EXPECT_EQ(h.call("p2p_server_addr", "{}"), "ERR:VAULT_KEY_MISSING: the key is gone");
  // Repaired (the database reopened): the status is no failure any more.
  status->set("starting", "Starting services…");
  EXPECT_EQ(h.call("get_setup_status", "{}"), R"({"phase":"failed","detail":"VAULT_KEY_MISSING: the key is gone"})");
  status->lift_final();
  EXPECT_EQ(h.call("get_setup_status", "{}"), R"({"phase":"starting","detail":"Starting services…"})");
}

TEST_F(ProgramDispatcher, LocalSecretIsOneHexTextPerRun) {
  // An unlocked session: the secret is answered without a look at the PIN (the pool stays closed).
  auto app = std::make_shared<AppState>();
  governor::set_session(*app->governor);
  h.state.manage(app);
  h.state.manage(std::make_shared<db::DbPool>());
  std::string first = h.call("get_local_secret", "{}");
  EXPECT_TRUE(std::regex_match(first, std::regex(R"("[0-9a-f]{64}")"))) << first;
  EXPECT_EQ(h.call("get_local_secret", R"({"x":1})"), first);
  EXPECT_EQ(first, nlohmann::json(init_local_secret()).dump());
  // Many threads asking at once still see the one value.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s, this] { s = h.call("get_local_secret", "{}"); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, first);
}

// A dispatcher with test bodies on a few real rows of the table.
class DispatcherRunning : public ::testing::Test {
 protected:
  test::DispatchHarness h;
};

TEST_F(DispatcherRunning, SyncRepliesInsideTheCallAsyncRepliesLaterFromAnotherThread) {
  std::thread::id sync_thread, async_thread;
  std::latch release(1);
  h.d().bind("greet", [&](const Args&, Context&) -> Result<Reply> {
    sync_thread = std::this_thread::get_id();
    return nullptr;
  });
  h.d().bind("list_tools", [&](const Args&, Context&) -> Result<Reply> {
    async_thread = std::this_thread::get_id();
    release.wait();
    return nlohmann::json::array({"a"});
  });

  bool replied = false;
  EXPECT_TRUE(h.d().handle("greet", nlohmann::json{{"name", "x"}}, [&](Result<std::string> r) {
    replied = true;
    EXPECT_EQ(test::settled(r), "null");
  }));
  EXPECT_TRUE(replied);
  EXPECT_EQ(sync_thread, std::this_thread::get_id());

  std::promise<std::string> promise;
  auto future = promise.get_future();
  EXPECT_TRUE(h.d().handle("list_tools", nlohmann::json::object(),
                           [&](Result<std::string> r) { promise.set_value(test::settled(r)); }));
  // handle() has returned while the body is still waiting.
  EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(future.get(), R"(["a"])");
  EXPECT_NE(async_thread, std::this_thread::get_id());
}

// Work a body leaves running after its reply sends through the lasting sink: its events arrive while the
// dispatcher lives and are dropped once it has ended (the sink it was lent may be gone by then).
TEST(DispatcherLastingEvents, WorkLeftRunningSendsOnlyWhileTheDispatcherLives) {
  platform::StateRegistry state;
  platform::RecordingEventSink events;
  std::latch sent_once(1), dispatcher_gone(1);
  std::thread work;
  {
    Dispatcher d(Context{state, events, platform::shared_runtime()});
    d.bind("greet", [&](const Args&, Context& ctx) -> Result<Reply> {
      work = std::thread([&, sink = ctx.lasting_events] {
        sink->emit("before-end", nlohmann::json::object());
        sent_once.count_down();
        dispatcher_gone.wait();
        sink->emit("after-end", nlohmann::json::object());
      });
      return nullptr;
    });
    d.handle("greet", nlohmann::json{{"name", "x"}}, [](Result<std::string>) {});
    sent_once.wait();
  }
  dispatcher_gone.count_down();
  work.join();
  EXPECT_EQ(events.count("before-end"), 1u);
  EXPECT_EQ(events.count("after-end"), 0u);
}

TEST_F(DispatcherRunning, TaskBodiesRunOnTheRuntimeAndMayAwait) {
  // Two calls of a coroutine body: the first waits for the second, which shows that neither holds a
  // thread while it waits and that replies arrive in completion order.
  auto gate = std::make_shared<platform::Channel<int>>(h.d().context().runtime.executor(), 1);
  h.d().bind_task("delete_local_model", [gate](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    if (a.text("name") == "first") {
      int v = co_await gate->async_receive(asio::use_awaitable);
      co_return nlohmann::json("first after " + std::to_string(v));
    }
    co_await ctx.runtime.sleep(std::chrono::milliseconds(1));
    co_await gate->async_send(asio::error_code{}, 2, asio::use_awaitable);
    if (a.text("name") == "fail") co_return fail("MODEL_NOT_FOUND: fail");
    co_return nlohmann::json("second");
  });
  std::promise<std::string> first;
  EXPECT_TRUE(h.d().handle("delete_local_model", nlohmann::json{{"name", "first"}},
                           [&](Result<std::string> r) { first.set_value(test::settled(r)); }));
  EXPECT_EQ(h.call("delete_local_model", main::Payload(nlohmann::json{{"name", "second"}})), R"("second")");
  EXPECT_EQ(first.get_future().get(), R"("first after 2")");
  // Decoding failures and body errors of a task body are replied like any other.
  EXPECT_EQ(h.call("delete_local_model", "{}"),
            "ERR:invalid args `name` for command `delete_local_model`: command delete_local_model missing required key "
            "name");
  std::promise<std::string> third;
  h.d().handle("delete_local_model", nlohmann::json{{"name", "first"}},
               [&](Result<std::string> r) { third.set_value(test::settled(r)); });
  EXPECT_EQ(h.call("delete_local_model", main::Payload(nlohmann::json{{"name", "fail"}})),
            "ERR:MODEL_NOT_FOUND: fail");
  EXPECT_EQ(third.get_future().get(), R"("first after 2")");
}

TEST_F(DispatcherRunning, AsyncDecodingFailureArrivesFromTheTask) {
  std::atomic<bool> ran{false};
  h.d().bind("delete_local_model", [&](const Args&, Context&) -> Result<Reply> {
    ran = true;
    return nullptr;
  });
  bool handled = false;
  EXPECT_EQ(h.call("delete_local_model", main::Payload(nlohmann::json::object()), &handled),
            "ERR:invalid args `name` for command `delete_local_model`: command delete_local_model missing required key "
            "name");
  EXPECT_TRUE(handled);
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherRunning, RepliesAreWrittenByKind) {
  h.d().bind("greet", [](const Args& a, Context&) -> Result<Reply> {
    const std::string& n = a.text("name");
    if (n == "error") return fail("WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.");
    if (n == "true") return nlohmann::json(true);
    if (n == "text") return nlohmann::json("a \"quoted\" text");
    if (n == "list") return nlohmann::json::array({1, "two", nullptr});
    if (n == "generic") return nlohmann::json{{"table", "t"}, {"pk", 1}, {"cid", "c"}};
    if (n == "record") return Reply::raw(R"({"cpu_usage":12.5,"ram_usage":0.1,"status":"NOMINAL"})");
    if (n == "double") return nlohmann::json(std::string(R"({"cpu_usage":1.0,"status":"NOMINAL"})"));
    if (n == "ordered") {
      nlohmann::ordered_json o;
      o["id"] = "x";
      o["sync_status"] = "PENDING";
      return o;
    }
    if (n == "not-utf8") return nlohmann::json(std::string("\xff\xfe"));
    return nullptr;
  });
  const std::pair<const char*, const char*> cases[] = {
      {"nothing", "null"},
      {"error", "ERR:WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout."},
      {"true", "true"},
      {"text", R"("a \"quoted\" text")"},
      {"list", R"([1,"two",null])"},
      {"generic", R"({"cid":"c","pk":1,"table":"t"})"},                       // generic objects: sorted keys
      {"ordered", R"({"id":"x","sync_status":"PENDING"})"},                   // built in order: kept
      {"record", R"({"cpu_usage":12.5,"ram_usage":0.1,"status":"NOMINAL"})"},  // record text: as written
      {"double", R"("{\"cpu_usage\":1.0,\"status\":\"NOMINAL\"}")"},          // JSON text as a JSON string
  };
  for (auto [name, reply] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(h.call("greet", main::Payload(nlohmann::json{{"name", name}})), reply);
  }
  // A result that cannot be written as JSON is replied with the writer's error instead.
  std::string bad = h.call("greet", main::Payload(nlohmann::json{{"name", "not-utf8"}}));
  EXPECT_TRUE(bad.starts_with("ERR:")) << bad;
  EXPECT_NE(bad.find("UTF-8"), std::string::npos) << bad;
}

TEST_F(DispatcherRunning, EveryCallIsSettledExactlyOnce) {
  // A deferred body that answers twice: the second answer is dropped.
  h.d().bind_deferred("account_status", [](Args, Context&, Done done) {
    std::thread([done] {
      done(nlohmann::json("first"));
      done(nlohmann::json("second"));
    }).detach();
  });
  std::atomic<int> replies{0};
  std::promise<std::string> first;
  h.d().handle("account_status", nlohmann::json::object(), [&](Result<std::string> r) {
    if (replies++ == 0) first.set_value(test::settled(r));
  });
  EXPECT_EQ(first.get_future().get(), R"("first")");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(replies.load(), 1);

  // A body that throws, and one that reads an argument its command does not declare, still get one reply.
  h.d().bind("greet", [](const Args& a, Context&) -> Result<Reply> {
    if (a.text("name") == "throw") throw std::runtime_error("boom");
    return nlohmann::json(a.text("nmae"));
  });
  EXPECT_EQ(h.call("greet", R"({"name":"throw"})"), "ERR:INTERNAL: boom");
  EXPECT_EQ(h.call("greet", R"({"name":"x"})"), "ERR:INTERNAL: command `greet` read argument `nmae` as text");
}

TEST_F(DispatcherRunning, ConcurrentAsyncCallsEachGetTheirOwnReply) {
  h.d().bind("delete_local_model", [](const Args& a, Context&) -> Result<Reply> {
    return nlohmann::json(a.text("name") + "!");
  });
  std::vector<std::thread> callers;
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i)
    callers.emplace_back([&, i] {
      got[i] = h.call("delete_local_model", main::Payload(nlohmann::json{{"name", std::to_string(i)}}));
    });
  for (auto& t : callers) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], "\"" + std::to_string(i) + "!\"");
}

TEST(FileReadingCommands, BlockedAndSecretPathsAreRefusedBeforeTheBody) {
  test::TempHome home;
  test::DispatchHarness h;
  register_app_commands(h.d());
  std::vector<std::string> read;
  for (const char* command : {"read_file_base64", "extract_file_text"})
    h.d().bind(command, [&read](const Args& a, Context&) -> Result<Reply> {
      read.push_back(a.text("path"));
      return nlohmann::json("ok");
    });

  namespace fs = std::filesystem;
  const fs::path data = platform::paths::app_data_dir();
  fs::create_directories(data / "backend-data");
  fs::create_directories(home.path() / "docs");
  test::write_file(data / "zembra.db", "x");
  test::write_file(data / "vault-key.escrow", "x");
  test::write_file(home.path() / "docs" / "notes.txt", "x");
  fs::create_symlink(data / "zembra.db", home.path() / "docs" / "innocent.txt");
  fs::create_symlink("/etc", home.path() / "docs" / "config");

  const std::string allowed = (home.path() / "docs" / "notes.txt").string();
  const std::string refused[] = {
      "/etc/passwd",
      "/etc",
      "/etc/../etc/shadow",
      "C:\\Windows\\system32\\config",
      "c:\\windows\\win.ini",
      (home.path() / "project" / ".env").string(),
      (home.path() / ".env" / "secrets").string(),
      (data / "zembra.db").string(),
      (data / "zembra.db-wal").string(),
      (home.path() / "elsewhere" / "zembra.db.bak").string(),
      (data / "vault-key.escrow").string(),
      (data / "backend-data" / ".jwt_secret").string(),
      (data / "backend-data" / "store.db").string(),
      (platform::paths::config_home() / "zembra-ai" / "vault-key").string(),
      (home.path() / "docs" / "innocent.txt").string(),  // a link to the database
      (home.path() / "docs" / "config" / "hosts").string(),  // through a link to /etc
      (home.path() / "docs" / ".." / ".local" / "share" / "com.zembra.desktop" / "vault-key.escrow").string(),
  };
  for (const char* command : {"read_file_base64", "extract_file_text"}) {
    for (const std::string& path : refused) {
      SCOPED_TRACE(std::string(command) + " " + path);
      EXPECT_EQ(h.call(command, main::Payload(nlohmann::json{{"path", path}})),
                "ERR:Cannot read file " + path + ": access to this path is not allowed");
    }
    EXPECT_EQ(h.call(command, main::Payload(nlohmann::json{{"path", allowed}})), R"("ok")");
    // Names that only resemble a blocked one are not blocked.
    EXPECT_EQ(h.call(command, main::Payload(nlohmann::json{{"path", "/etcetera/file"}})), R"("ok")");
    EXPECT_EQ(h.call(command, main::Payload(nlohmann::json{{"path", (home.path() / "my.env").string()}})), R"("ok")");
  }
  EXPECT_EQ(read.size(), 6u);
}

}  // namespace
}  // namespace zembra::main
