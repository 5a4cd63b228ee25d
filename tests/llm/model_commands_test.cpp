// The model and context-window commands: through the dispatcher against a real encrypted database and a
// loopback stand-in for the model server, and the background restart each successful change starts.
#include <gtest/gtest.h>

#include <regex>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/llm_runtime.h"
#include "app/dispatch_harness.h"
#include "db/db_fixture.h"
#include "llm/active_model.h"
#include "llm/context_size.h"
#include "llm/llama_server.h"
#include "llm/model_commands.h"
#include "platform/http.h"
#include "platform/log.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "util/utf8.h"
#include "test_app.h"

namespace zembra {
namespace {
using nlohmann::json;
namespace mm = llm::model_manager;

// An application handle whose background tasks run at once and are counted.
struct CountingApp {
  // Atomic because one test type shares these counters with lambdas that may be called from
  // background threads; spawned counts tasks handed over, checks counts calls of the server check.
  std::atomic<int> spawned{0};
  std::atomic<int> checks{0};
  // The two lambdas keep a pointer to this object, so a CountingApp must outlive the handles it
  // gives out. The task runs inside spawn_detached itself, so both counts are settled when a
  // command returns and tests can compare them without waiting.
  llm::AppHandle handle() {
    llm::AppHandle app = test::test_app();
    app.spawn_detached = [this](std::function<void()> task) {
      ++spawned;
      task();
    };
    // Replaces the server check with a counter, so a change made through this handle launches no
    // process.
    app.ensure_llama_server = [this] { ++checks; };
    return app;
  }
};

// Tests reach the commands in two ways: call() goes through the dispatcher and sees the reply
// text, while direct mm:: calls with a CountingApp show the typed error and the number of
// background tasks.
class ModelSettingsCommands : public test::DbTest {
 protected:
  // The same shared pool goes to the test and to the dispatcher's state. A test can therefore
  // prepare or inspect rows behind the commands' back, and closing pool_ takes the database away
  // from them too.
  void SetUp() override {
    pool_ = std::make_shared<db::DbPool>(open());
    main::register_all_commands(h_.d());
    h_.state.manage(pool_);
  }
  void TearDown() override { pool_->close(); }

  // Returns nullopt for a missing row and for a failed query, but the EXPECT reports the failed
  // query. A row holding empty text comes back as "", which is different from no row.
  std::optional<std::string> stored(const std::string& key) {
    auto v = pool_->query_value("SELECT value FROM config WHERE key = ?1", {key});
    EXPECT_TRUE(v);
    return v && *v ? std::optional<std::string>((*v)->as_text()) : std::nullopt;
  }
  // Makes every write to the config table fail with SQLite's own error.
  void refuse_config_writes() {
    // One trigger for each kind of write, while SELECT keeps working so stored() can still check
    // the rows. SQLite triggers fire per row: a DELETE that matches nothing would still succeed,
    // so tests must store a row before calling this.
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      ASSERT_TRUE(pool_->execute(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
                                 " ON config BEGIN SELECT RAISE(ABORT, 'config is read-only here'); END"));
  }
  // The reply is the JSON text of the result, or "ERR:" followed by the error message.
  std::string call(const std::string& name, json args) { return h_.call(name, main::Payload(std::move(args))); }

  std::shared_ptr<db::DbPool> pool_;
  test::DispatchHarness h_;
};

TEST_F(ModelSettingsCommands, ActiveModelReflectsTheStoredChoice) {
  const std::string fallback = mm::default_chat_model(std::nullopt);
  // The expected default is computed, not written out, because it depends on the machine's tier.
  // Plain json sorts its keys, and active, override, tier_default is already alphabetical, so this
  // text can be compared with the ordered_json one below.
  const std::string none = json{{"active", fallback}, {"override", nullptr}, {"tier_default", fallback}}.dump();
  EXPECT_EQ(call("get_active_model", json::object()), none);

  struct Step {
    std::string model;
    std::optional<std::string> row;  // what is stored afterwards
  };
  // The steps share one database and run in order: the first empty text removes the row of blanks
  // left by the step before it, and the second finds nothing to remove.
  const Step steps[] = {
      {"llama3.1:8b", "llama3.1:8b"},
      {"not-on-the-server:1b", "not-on-the-server:1b"},  // no check that the model exists
      {"   ", "   "},                                     // blanks are not empty: stored as given
      {"", std::nullopt},                                // the empty text removes the row
      {"", std::nullopt},                                // also when there is none
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("model '" + s.model + "'");
    EXPECT_EQ(call("set_active_model", {{"model", s.model}}), "null");
    // The row is checked before the read command is called, so a failure shows whether the write
    // or the read went wrong.
    EXPECT_EQ(stored("active_chat_model"), s.row);
    const std::string expected =
        s.row ? nlohmann::ordered_json{{"active", *s.row}, {"override", *s.row}, {"tier_default", fallback}}.dump() : none;
    EXPECT_EQ(call("get_active_model", json::object()), expected);
  }

  // A failed read counts as no stored choice; the command still answers.
  ASSERT_EQ(call("set_active_model", {{"model", "llama3.1:8b"}}), "null");
  // A row with llama3.1:8b exists at this point, so a reply with the default and a null override
  // can come only from the failed read.
  pool_->close();
  EXPECT_EQ(call("get_active_model", json::object()), none);
}

TEST_F(ModelSettingsCommands, ArgumentsOfAnotherTypeAreRefusedBeforeTheBody) {
  // The cases are a missing argument, a number where text is wanted, a null, and a window size
  // sent as a number. The last is refused although the text "16384" would be accepted, since the
  // argument must be text to allow "auto".
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"set_active_model", json::object()},
           {"set_active_model", {{"model", 7}}},
           {"delete_local_model", {{"name", nullptr}}},
           {"set_context_window", {{"value", 16384}}},
       }) {
    SCOPED_TRACE(name + " " + args.dump());
    const std::string reply = call(name, args);
    // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(reply.rfind("ERR:invalid args `", 0), 0u) << reply;
  }
  EXPECT_EQ(stored("active_chat_model"), std::nullopt);
  EXPECT_EQ(stored("llama_ctx_size"), std::nullopt);
}

// The settings are written with this exact statement (its line break and thirteen blanks included).
TEST_F(ModelSettingsCommands, SettingsAreWrittenWithTheUpsertStatement) {
  // The callback runs on the thread that executes the statement, so the list is guarded by a
  // mutex.
  struct Trace {
    std::mutex mu;
    std::vector<std::string> sql;
  } trace;
  {
    // A trace belongs to one connection, not to the database. The inner scope hands the connection
    // back before the commands run; if it were still held here, they could not pick up the traced
    // one.
    auto conn = pool_->acquire();  // the pool's one idle connection, used again by the commands below
    ASSERT_TRUE(conn);
    // For SQLITE_TRACE_STMT the last callback argument is the SQL text with its placeholders
    // unexpanded. That is why ?1 and ?2 show up literally and one expected text matches writes of
    // different keys.
    sqlite3_trace_v2(
        (*conn)->handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void*, void* x) {
          auto* t = static_cast<Trace*>(ctx);
          std::lock_guard lock(t->mu);
          t->sql.emplace_back(static_cast<const char*>(x));
          return 0;
        },
        &trace);
  }
  // The functions are called directly with a counting handle, so nothing but the three changes
  // runs statements on the traced connection in between.
  CountingApp app;
  ASSERT_TRUE(mm::set_active_model(app.handle(), *pool_, "llama3.1:8b"));
  ASSERT_TRUE(mm::set_context_window(app.handle(), *pool_, "32768"));
  ASSERT_TRUE(mm::set_active_model(app.handle(), *pool_, ""));
  {
    // The trace must come off before the checks: stored() below runs a query while trace.mu is
    // held, and a callback on that thread would lock the same mutex again. It would also keep a
    // pointer to trace after this test has returned.
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn);
    sqlite3_trace_v2((*conn)->handle(), 0, nullptr, nullptr);
  }
  const std::string upsert =
      "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
      "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";
  std::lock_guard lock(trace.mu);
  // Two upserts are expected, one for the model and one for the window, since both bind their key.
  // The third change has empty text and shows up as the DELETE, whose key is written into the
  // statement.
  EXPECT_EQ(std::count(trace.sql.begin(), trace.sql.end(), upsert), 2) << json(trace.sql).dump(1);
  EXPECT_EQ(std::count(trace.sql.begin(), trace.sql.end(), "DELETE FROM config WHERE key = 'active_chat_model'"), 1);
  EXPECT_EQ(stored("llama_ctx_size"), "32768");
}

TEST_F(ModelSettingsCommands, AFailedWriteKeepsTheSettingAndStartsNoRestart) {
  // Both rows are written before the triggers exist. Without them the two deletes below, for ""
  // and "auto", would match no row, fire no trigger and succeed.
  ASSERT_EQ(call("set_active_model", {{"model", "qwen2.5:3b"}}), "null");
  ASSERT_EQ(call("set_context_window", {{"value", "32768"}}), "32768");
  refuse_config_writes();

  // Through the dispatcher: the database's text, no code prefix.
  EXPECT_EQ(call("set_active_model", {{"model", "llama3.1:8b"}}), "ERR:config is read-only here");
  EXPECT_EQ(call("set_active_model", {{"model", ""}}), "ERR:config is read-only here");
  EXPECT_EQ(call("set_context_window", {{"value", "8192"}}), "ERR:config is read-only here");
  EXPECT_EQ(call("set_context_window", {{"value", "auto"}}), "ERR:config is read-only here");
  // The values from before the refusal are still there, so neither a failed upsert nor a failed
  // delete leaves a partial change.
  EXPECT_EQ(stored("active_chat_model"), "qwen2.5:3b");
  EXPECT_EQ(stored("llama_ctx_size"), "32768");

  CountingApp app;
  EXPECT_FALSE(mm::set_active_model(app.handle(), *pool_, "llama3.1:8b"));
  EXPECT_FALSE(mm::set_context_window(app.handle(), *pool_, "16384"));
  // 4096 fails for another reason, as it is not an offered size, but it must start no check
  // either.
  EXPECT_FALSE(mm::set_context_window(app.handle(), *pool_, "4096"));
  EXPECT_EQ(app.spawned, 0);
  EXPECT_EQ(app.checks, 0);
}

TEST_F(ModelSettingsCommands, EverySuccessfulChangeStartsOneBackgroundCheck) {
  CountingApp app;
  ASSERT_TRUE(mm::set_active_model(app.handle(), *pool_, "llama3.1:8b"));
  EXPECT_EQ(app.spawned, 1);
  EXPECT_EQ(app.checks, 1);
  ASSERT_TRUE(mm::set_active_model(app.handle(), *pool_, ""));
  // No window size is stored yet, so "auto" has no row to delete. It still counts as a successful
  // change and starts a check.
  ASSERT_EQ(mm::set_context_window(app.handle(), *pool_, "auto"), mm::auto_ctx_size(mm::total_ram_mb()));
  ASSERT_EQ(mm::set_context_window(app.handle(), *pool_, "16384"), 16384u);
  // One for the first model, then one each for clearing it, for "auto" and for 16384: four
  // changes, four tasks.
  EXPECT_EQ(app.spawned, 4);
  EXPECT_EQ(app.checks, 4);
}

TEST_F(ModelSettingsCommands, TheChangeRepliesBeforeTheBackgroundCheckEnds) {
  // The real detached spawn, with a check that takes as long as the test lets it.
  std::mutex gate;
  // Taken before any change is made, so a check that starts blocks on the gate until the test
  // releases it.
  std::unique_lock hold(gate);
  std::atomic<int> started{0}, finished{0};
  llm::AppHandle app = test::test_app();
  // The lambda refers to this test's local variables from other threads, which is why the test
  // waits for both checks to finish before it ends.
  app.ensure_llama_server = [&] {
    ++started;
    std::lock_guard wait(gate);
    ++finished;
  };
  ASSERT_EQ(mm::set_context_window(app, *pool_, "8192"), 8192u);
  ASSERT_TRUE(mm::set_active_model(app, *pool_, "qwen2.5:3b"));
  // Polls for at most 200 times 10 ms, about two seconds, and stops as soon as both checks have
  // started.
  for (int i = 0; i < 200 && started < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Both setters have returned while no check has finished, so neither waits for its check. Two
  // started checks also mean that the second is not queued behind the blocked first one.
  EXPECT_EQ(started, 2);
  EXPECT_EQ(finished, 0);
  hold.unlock();
  for (int i = 0; i < 200 && finished < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(finished, 2);
}

// Through the dispatcher with the program's llama-server check registered: each successful change starts
// one restart of the real llama-server (one model-file look-up each), a failed one starts none, and the
// running size then shows in get_context_window.
TEST_F(ModelSettingsCommands, ChangesRestartTheRealServerOnceEach) {
  using namespace std::chrono_literals;
  test::StubServer models;
  const std::string gguf = test::tiny_llama_model().string();
  // The reply's FROM line points at a tiny model file on disk. Each launch asks this route once,
  // so its request count serves below as the number of restarts.
  models.on("POST", "/api/show", {.body = json{{"modelfile", "FROM " + gguf + "\n"}}.dump()});
  models.on("GET", "/api/tags", {.body = R"({"models":[]})"});
  // One free port is used everywhere: in both environment settings and, cut out after the last
  // colon, as the launcher's own port. If they differed, the server would listen where the program
  // does not look.
  const std::string url = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  test::ScopedEnv ollama("OLLAMA_HOST", models.url());
  test::ScopedEnv llama_url("LLAMA_SERVER_URL", url);
  test::ScopedEnv llama_host("LLAMA_SERVER_HOST", url);
  test::ScopedEnv vram("ZEMBRA_VRAM_MB_OVERRIDE", std::nullopt);
  auto launcher = std::make_shared<main::LlamaServerLauncher>();
  launcher->options.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // The pause after a stop is shortened for the test, while 300 attempts at 100 ms allow about 30
  // seconds of waiting, well inside the 120 seconds given to each event below.
  launcher->options.timings.pause_after_stop = 50ms;
  launcher->options.timings.health_pause = 100ms;
  launcher->options.timings.health_attempts = 300;
  h_.state.manage(launcher);
  // Runs on an early return from a failed ASSERT as well. The record is shared by the whole
  // process and other tests expect "running" to be null, so it is cleared under its lock. Being
  // declared last, this object is destroyed first, while the stub and the environment settings
  // still exist.
  struct StopServer {
    ~StopServer() {
      mm::stop_started_llama_server();
      std::lock_guard g(mm::server_record().lock);
      mm::server_record().running.reset();
    }
  } stop_server;

  EXPECT_EQ(call("set_context_window", {{"value", "8192"}}), "8192");  // replies before the server is up
  // The last argument is how many such events must have arrived: 1 here and 2 below, so the second
  // wait cannot be satisfied by the first restart's event.
  auto first = h_.events.wait_for("model-ready", 120s, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(models.count("/api/show"), 1u);

  EXPECT_EQ(call("set_active_model", {{"model", "tiny:latest"}}), "null");
  auto second = h_.events.wait_for("model-ready", 120s, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, json({{"model", "tiny:latest"}}));
  EXPECT_EQ(models.count("/api/show"), 2u);
  const json window = json::parse(call("get_context_window", json::object()));
  // The second restart was caused by a model change only, so it has to come up with the window
  // size stored before it.
  EXPECT_EQ(window["running"], 8192);
  EXPECT_EQ(window["model"], "tiny:latest");

  refuse_config_writes();
  EXPECT_EQ(call("set_active_model", {{"model", "other:1b"}}), "ERR:config is read-only here");
  EXPECT_EQ(call("set_context_window", {{"value", "16384"}}), "ERR:config is read-only here");
  // This text differs from the two above because the size is refused before any write is tried.
  EXPECT_EQ(call("set_context_window", {{"value", "4096"}}), "ERR:Window size 4096 is not offered.");
  // A restart that must not happen sends no signal to wait for, so the test gives a wrongly
  // started one 300 ms to show up in the counts.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(models.count("/api/show"), 2u);
  EXPECT_EQ(h_.events.count("model-loading"), 2u);
}

TEST_F(ModelSettingsCommands, SetContextWindowValidatesBeforeItStores) {
  // Depends on the memory of the machine that runs the test, so the expected replies for "auto"
  // are computed.
  const uint32_t automatic = mm::auto_ctx_size(mm::total_ram_mb());
  struct Case {
    std::string value;
    std::string reply;
    std::optional<std::string> row;  // what is stored afterwards (a row "32768" is there before each)
  };
  // A plus sign, leading zeros and surrounding blanks are accepted. 4294967295 still fits in 32
  // bits, so it is read as a number and refused as not offered; 4294967296 does not fit and is no
  // window size at all. The first kind of error quotes the trimmed text, the second the parsed
  // number, so "+004096" is reported as 4096.
  const Case cases[] = {
      {" 16384\n", "16384", "16384"},
      {"\t16384 ", "16384", "16384"},
      {"+08192", "8192", "8192"},
      {"0032768", "32768", "32768"},
      {"auto", std::to_string(automatic), std::nullopt},
      {" auto\n", std::to_string(automatic), std::nullopt},
      {"AUTO", "ERR:Not a window size: AUTO", "32768"},
      {"", "ERR:Not a window size: ", "32768"},
      {"  ", "ERR:Not a window size: ", "32768"},
      {"+", "ERR:Not a window size: +", "32768"},
      {" -8192 ", "ERR:Not a window size: -8192", "32768"},
      {"4294967296", "ERR:Not a window size: 4294967296", "32768"},
      {"16k", "ERR:Not a window size: 16k", "32768"},
      {"8192.0", "ERR:Not a window size: 8192.0", "32768"},
      {"4096", "ERR:Window size 4096 is not offered.", "32768"},
      {"+004096", "ERR:Window size 4096 is not offered.", "32768"},
      {"0", "ERR:Window size 0 is not offered.", "32768"},
      {"4294967295", "ERR:Window size 4294967295 is not offered.", "32768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value '" + c.value + "'");
    // The row is put back for each case. A refusal must leave 32768 in place and "auto" must
    // remove it, and both would be invisible without a known row.
    ASSERT_TRUE(pool_->execute("INSERT OR REPLACE INTO config (key, value) VALUES ('llama_ctx_size', '32768')"));
    log::Capture logged("info");
    EXPECT_EQ(call("set_context_window", {{"value", c.value}}), c.reply);
    EXPECT_EQ(stored("llama_ctx_size"), c.row);
    // One info line for a change, quoting the trimmed text; nothing for a refusal.
    std::vector<std::string> lines;
    // Records with another target are skipped, so lines logged elsewhere during the call do not
    // disturb the count.
    for (const auto& r : logged.records())
      if (r.target == "zembra_desktop::llm::model_manager") lines.push_back(r.message);
    if (c.reply.rfind("ERR:", 0) == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      // The text keeps the input's spelling while the number in brackets is the parsed size:
      // "+08192" is logged as set to +08192 (llama-server ctx 8192).
      EXPECT_EQ(lines, std::vector<std::string>{"[settings] context window set to " +
                                                std::string(utf8::trim(c.value)) + " (llama-server ctx " + c.reply + ")"});
    }
  }
  // Removing a row that is not there succeeds.
  EXPECT_EQ(call("set_context_window", {{"value", "auto"}}), std::to_string(automatic));
  // The last table case left 32768 stored, so the call above removed that row and this one finds
  // none.
  EXPECT_EQ(call("set_context_window", {{"value", "auto"}}), std::to_string(automatic));

  // Validation comes before any database access: with the database gone, a bad value still gets its own text.
  pool_->close();
  CountingApp app;
  for (const auto& c : cases) {
    if (c.reply.rfind("ERR:", 0) != 0) continue;
    auto r = mm::set_context_window(app.handle(), *pool_, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ("ERR:" + r.error().message, c.reply);
  }
  // A good value passes validation and then fails on the closed pool. The exact database text is
  // left open; it only must not be the validation message.
  auto r = mm::set_context_window(app.handle(), *pool_, "8192");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.find("Not a window size"), std::string::npos) << r.error().message;
  EXPECT_EQ(app.spawned, 0);
}

TEST(ContextWindowOptions, KvMemoryByExactModelName) {
  struct Case {
    const char* model;
    json kv;  // for 8192, 16384, 32768
  };
  // The numbers are bytes per token times size, in MiB: 131072 * 8192 is 1024 MiB for llama3.1:8b,
  // and 36864 * 8192 is 288 MiB for qwen2.5:3b. Other letter case, a suffix, a trailing blank or a
  // missing tag gives null, not an estimate.
  const Case cases[] = {
      {"llama3.1:8b", {1024, 2048, 4096}},
      {"qwen2.5:3b", {288, 576, 1152}},
      {"Llama3.1:8B", {nullptr, nullptr, nullptr}},
      {"QWEN2.5:3B", {nullptr, nullptr, nullptr}},
      {"qwen2.5:3b-instruct", {nullptr, nullptr, nullptr}},
      {"llama3.1:8b ", {nullptr, nullptr, nullptr}},
      {"qwen2.5", {nullptr, nullptr, nullptr}},
      {"", {nullptr, nullptr, nullptr}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // The comparison is on text, so ordered_json is needed to keep size before kv_mb; plain json
    // would sort them the other way round.
    const nlohmann::ordered_json expected = {{{"size", 8192}, {"kv_mb", c.kv[0]}},
                           {{"size", 16384}, {"kv_mb", c.kv[1]}},
                           {{"size", 32768}, {"kv_mb", c.kv[2]}}};
    EXPECT_EQ(mm::collect_window_options(mm::kOfferedCtxSizes, mm::kv_bytes_per_token(c.model)).dump(),
              expected.dump());
  }
  // Sizes beyond the table are computed in 64 bits.
  EXPECT_EQ(mm::context_options_to_json(4294967295u, 131072).dump(), R"({"size":4294967295,"kv_mb":536870911})");
  EXPECT_EQ(mm::collect_window_options({}, 36864).dump(), "[]");
}

TEST(ContextWindowReply, SettingEffectiveAndAutomaticSize) {
  struct Case {
    std::optional<std::string> setting;
    uint64_t ram_mb;
    const char* shown;
    uint32_t effective, automatic;
  };
  // The automatic size is 8192 below 12288 MB and 16384 from there on. Text that gives no offered
  // size is still shown as the setting but has no influence on the effective size, while an
  // offered choice holds whatever the memory: 32768 stays 32768 at 4000 MB.
  const Case cases[] = {
      {std::nullopt, 8000, "auto", 8192, 8192},
      {std::nullopt, 12287, "auto", 8192, 8192},
      {std::nullopt, 12288, "auto", 16384, 16384},
      {"4096", 8000, "4096", 8192, 8192},
      {"letters", 16000, "letters", 16384, 16384},
      {"", 8000, "", 8192, 8192},
      {" 16384 ", 8000, " 16384 ", 16384, 8192},
      {"32768", 4000, "32768", 32768, 8192},
      {"auto", 64000, "auto", 16384, 16384},  // stored by another writer: not a number, so automatic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<none>") + " @ " + std::to_string(c.ram_mb));
    const auto reply = mm::context_window_reply({c.setting, c.ram_mb, "mistral:7b", std::nullopt});
    EXPECT_EQ(reply["setting"], c.shown);
    EXPECT_EQ(reply["effective"], c.effective);
    EXPECT_EQ(reply["auto_value"], c.automatic);
    EXPECT_EQ(reply["ram_mb"], c.ram_mb);
  }
  // Pins the key order as well as the values. The running size, 16384, may differ from the
  // effective one, 8192: it is reported as given and not corrected to match the setting.
  EXPECT_EQ(mm::context_window_reply({std::nullopt, 8000, "qwen2.5:3b", 16384}).dump(),
            R"({"setting":"auto","effective":8192,"auto_value":8192,"running":16384,"ram_mb":8000,)"
            R"("model":"qwen2.5:3b","choices":[{"size":8192,"kv_mb":288},{"size":16384,"kv_mb":576},)"
            R"({"size":32768,"kv_mb":1152}]})");
  EXPECT_EQ(mm::context_window_reply({"x", 8000, "other", std::nullopt})["running"], nullptr);
}

TEST_F(ModelSettingsCommands, GetContextWindowReadsTheStoreAndTheActiveModel) {
  const uint64_t ram = mm::total_ram_mb();
  ASSERT_EQ(call("set_active_model", {{"model", "llama3.1:8b"}}), "null");
  // Written straight to the table because the command would have trimmed the text. The blanks must
  // come back in "setting" and still be ignored for "effective".
  ASSERT_TRUE(pool_->execute("INSERT INTO config (key, value) VALUES ('llama_ctx_size', ' 16384 ')"));
  const json reply = json::parse(call("get_context_window", json::object()));
  // Both sides are plain json with sorted keys, so this compares the content and not the order of
  // the fields.
  EXPECT_EQ(reply.dump(), json({{"setting", " 16384 "},
                                {"effective", 16384},
                                {"auto_value", mm::auto_ctx_size(ram)},
                                {"running", nullptr},  // no launch has run in this process
                                {"ram_mb", ram},
                                {"model", "llama3.1:8b"},
                                {"choices",
                                 {{{"size", 8192}, {"kv_mb", 1024}},
                                  {{"size", 16384}, {"kv_mb", 2048}},
                                  {{"size", 32768}, {"kv_mb", 4096}}}}})
                              .dump());

  // An unreadable setting counts as absent, and the model falls back to the default.
  pool_->close();
  // Both rows are still in the database file, so "auto" and the default model show that the failed
  // reads were treated as no setting.
  const json closed = json::parse(call("get_context_window", json::object()));
  EXPECT_EQ(closed["setting"], "auto");
  EXPECT_EQ(closed["effective"], mm::auto_ctx_size(ram));
  EXPECT_EQ(closed["model"], mm::default_chat_model(std::nullopt));
}

TEST(ContextWindowRunning, ShowsTheRecordAndWaitsForALaunchInProgress) {
  test::DispatchHarness h;
  main::register_all_commands(h.d());
  EXPECT_EQ(json::parse(h.call("get_context_window", "{}"))["running"], nullptr);  // no launch yet: at once

  auto& record = mm::server_record();
  // Holding the record's lock is what makes a launch count as in progress, so no server has to be
  // started for this test.
  std::unique_lock launch(record.lock);  // a launch in progress
  // The command runs on another thread because it blocks on that lock; called here it would wait
  // for the very thread that holds it.
  auto reply = std::async(std::launch::async, [&] { return h.call("get_context_window", "{}"); });
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Set while the lock is still held, so the waiting command finds the new size as soon as it gets
  // in, and replies 32768 instead of the null it would have given before.
  record.running = mm::RunningServer{"qwen2.5:3b", 32768};
  launch.unlock();
  EXPECT_EQ(json::parse(reply.get())["running"], 32768);

  {
    // The block releases the lock before the next call, which needs it. The reset also leaves the
    // process-wide record empty for other tests.
    std::lock_guard restart(record.lock);
    record.running.reset();  // a restart that ended without a healthy server
  }
  EXPECT_EQ(json::parse(h.call("get_context_window", "{}"))["running"], nullptr);
}

TEST(ContextWindowWithoutDatabase, AnswersWithDefaultsBeforeThePoolIsRegistered) {
  test::DispatchHarness h;
  main::register_all_commands(h.d());
  const json reply = json::parse(h.call("get_context_window", "{}"));
  EXPECT_EQ(reply["setting"], "auto");
  EXPECT_EQ(reply["model"], mm::default_chat_model(std::nullopt));
  EXPECT_EQ(reply["running"], nullptr);
  // The full set is there even without a database: setting, effective, auto_value, running,
  // ram_mb, model and choices.
  EXPECT_EQ(reply.size(), 7u);
  // The commands that store need the pool: refused before their body runs.
  EXPECT_EQ(h.call("set_context_window", R"({"value":"8192"})").rfind("ERR:", 0), 0u);
  EXPECT_EQ(h.call("set_active_model", R"({"model":"x"})").rfind("ERR:", 0), 0u);
}

TEST(LocalModelEntry, SizeInGibibytesToTwoDecimals) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0"},
      {1ull << 30, "1.0"},
      {3ull << 29, "1.5"},
      {134217728, "0.13"},      // 0.125 GiB: the half goes away from zero
      {402653184, "0.38"},      // 0.375 GiB
      {1987654321, "1.85"},     // 1.8511... GiB
      {5368709, "0.0"},         // 0.004999... GiB
      {1ull << 40, "1024.0"},
  };
  for (const auto& [bytes, shown] : cases) {
    SCOPED_TRACE(bytes);
    // Compares the JSON text, because that is what the interface receives: whole numbers keep
    // their ".0", and 0.125 must come out as 0.13 without trailing digits.
    EXPECT_EQ(json(mm::size_gb(bytes)).dump(), shown);
  }
}

// The stand-in model server and the HTTP commands.
class ModelServerCommands : public ::testing::Test {
 protected:
  ModelServerCommands() : host_("OLLAMA_HOST", server_.url()) { main::register_all_commands(h_.d()); }
  std::string call(const std::string& name, json args) { return h_.call(name, main::Payload(std::move(args))); }

  // Must be declared before host_, which is built from this server's address: members are
  // initialised in declaration order. In reverse, the environment is restored before the server
  // goes away.
  test::StubServer server_;
  test::ScopedEnv host_;
  test::DispatchHarness h_;
};

TEST_F(ModelServerCommands, ListLocalModelsMapsEveryEntryInOrder) {
  // No entry is dropped: a missing field, a wrong type, a negative or fractional size and even the
  // bare 42 become empty text or 0. The largest 64-bit size is kept exactly, and its size_gb is
  // 2^64 / 2^30 = 17179869184.
  server_.on("GET", "/api/tags",
             {.body = R"({"models":[
                 {"name":"qwen2.5:3b","size":1987654321,"modified_at":"2024-05-01T10:00:00.123+02:00","digest":"sha256:aa"},
                 {"name":"nomic-embed-text:latest","size":1073741824},
                 {"size":-5,"modified_at":7},
                 42,
                 {"name":3,"size":1.5e9,"modified_at":"x"},
                 {"name":"big","size":18446744073709551615}
               ]})"});
  EXPECT_EQ(call("list_local_models", json::object()),
            R"([{"name":"qwen2.5:3b","size_bytes":1987654321,"size_gb":1.85,"modified_at":"2024-05-01T10:00:00.123+02:00"},)"
            R"({"name":"nomic-embed-text:latest","size_bytes":1073741824,"size_gb":1.0,"modified_at":""},)"
            R"({"name":"","size_bytes":0,"size_gb":0.0,"modified_at":""},)"
            R"({"name":"","size_bytes":0,"size_gb":0.0,"modified_at":""},)"
            R"({"name":"","size_bytes":0,"size_gb":0.0,"modified_at":"x"},)"
            R"({"name":"big","size_bytes":18446744073709551615,"size_gb":17179869184.0,"modified_at":""}])");
  const auto req = server_.requests().at(0);
  EXPECT_EQ(req.method, "GET");
}

TEST_F(ModelServerCommands, ListLocalModelsOddReplies) {
  struct Case {
    int status;
    std::string body;
    std::string reply;
  };
  // The status is looked at before the body: a 500 with a usable list and a 404 with plain text
  // both give an empty list. With status 200, valid JSON without a models array is empty too, and
  // only a body that cannot be parsed is an error.
  const Case cases[] = {
      {500, R"({"models":[{"name":"a"}]})", "[]"},
      {404, "not found", "[]"},
      {200, R"({})", "[]"},
      {200, R"({"models":{"name":"a"}})", "[]"},
      {200, R"({"models":null})", "[]"},
      {200, R"([{"name":"a"}])", "[]"},
      {200, R"({"models":[]})", "[]"},
      {200, "not json",
       "ERR:[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing value - "
       "invalid literal; last read: 'no'"},
      {200, "", "ERR:[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing "
                "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_.on("GET", "/api/tags", {.status = c.status, .body = c.body});
    EXPECT_EQ(call("list_local_models", json::object()), c.reply);
  }
}

TEST_F(ModelServerCommands, DeleteLocalModelByStatus) {
  // Success statuses and 404 count as deleted. A redirect is reported and not followed, and a
  // status without a standard phrase, such as 599, gets the placeholder text.
  const std::pair<int, std::string> cases[] = {
      {200, "null"},
      {204, "null"},
      {404, "null"},  // the server does not hold it: deleted all the same
      {400, "ERR:Ollama returned 400 Bad Request"},
      {500, "ERR:Ollama returned 500 Internal Server Error"},
      {503, "ERR:Ollama returned 503 Service Unavailable"},
      {302, "ERR:Ollama returned 302 Found"},
      {599, "ERR:Ollama returned 599 <unknown status code>"},
  };
  for (const auto& [status, reply] : cases) {
    SCOPED_TRACE(status);
    // Clears what earlier cases sent, so that at(0) below is this case's own request.
    server_.clear_requests();
    server_.on("DELETE", "/api/delete", {.status = status, .body = R"({"error":"x"})"});
    EXPECT_EQ(call("delete_local_model", {{"name", " qwen2.5:3b"}}), reply);
    const auto req = server_.requests().at(0);
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_EQ(req.path, "/api/delete");
    EXPECT_EQ(req.body, R"({"name":" qwen2.5:3b"})");  // the name unchanged
  }
}

TEST(ModelServerDown, TheHttpClientsMessageReachesTheUi) {
  std::string base;
  {
    // The stub lives only inside this block. Afterwards its address is well formed but nobody
    // listens there, so a connection is refused.
    test::StubServer gone;
    base = gone.url();
  }
  test::ScopedEnv host("OLLAMA_HOST", base);
  // The expected message is obtained by sending the same kind of request directly, so the test
  // does not depend on the wording of the HTTP library.
  platform::http::Request probe;
  probe.url = base + "/api/tags";
  auto refused = platform::http::send(probe);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(platform::http::is_connect_error(refused.error())) << refused.error().message;

  // The client's text names how long the refused attempt took, which differs from one attempt to the next.
  auto timeless = [](const std::string& text) {
    // Turns "after 3 ms" and "after 0 ms" into the same text; it is applied to both sides of the
    // comparison.
    return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
  };
  test::DispatchHarness h;
  main::register_all_commands(h.d());
  EXPECT_EQ(timeless(h.call("list_local_models", "{}")), timeless("ERR:" + refused.error().message));
  EXPECT_EQ(timeless(h.call("delete_local_model", R"({"name":"qwen2.5:3b"})")), timeless("ERR:" + refused.error().message));

  // A base address the client refuses outright gives its own text too.
  test::ScopedEnv bad("OLLAMA_HOST", "ftp://127.0.0.1:1");
  probe.url = "ftp://127.0.0.1:1/api/tags";
  auto invalid = platform::http::send(probe);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(h.call("list_local_models", "{}"), "ERR:" + invalid.error().message);
}

}  // namespace
}  // namespace zembra
