// Required models and pulls: the pure rules, the pull reply reader, and the model check and the
// download command against the real model server (pulling from a stand-in registry) or scripted stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "llm/required_models.h"
#include "support/model_server_fixture.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/log.h"
#include "support/stub_server.h"
#include "support/test_env.h"

using nlohmann::json;
using namespace std::chrono_literals;
namespace mm = zembra::llm::model_manager;

namespace zembra::test {
namespace {

constexpr const char* kModelType = "application/vnd.ollama.image.model";

// The model check's log lines, as "LEVEL message".
std::vector<std::string> check_log(const log::Capture& capture) {
  // Indexed by the numeric value of the log level, so this order must follow the level enum, with
  // TRACE at 0.
  static constexpr const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.target == "zembra_desktop::llm::model_manager")
      out.push_back(std::string(names[static_cast<int>(r.level)]) + " " + r.message);
  return out;
}

TEST(RequiredModels, ListFollowsTheActiveModel) {
  // qwen2.5:3b comes first and nomic-embed-text last, with the active model between them unless it
  // equals the first. The comparison minds case, so "Qwen2.5:3b" is listed as a further model.
  EXPECT_EQ(mm::required_models("qwen2.5:3b"), (std::vector<std::string>{"qwen2.5:3b", "nomic-embed-text"}));
  EXPECT_EQ(mm::required_models("llama3.1:8b"),
            (std::vector<std::string>{"qwen2.5:3b", "llama3.1:8b", "nomic-embed-text"}));
  EXPECT_EQ(mm::required_models("Qwen2.5:3b"),
            (std::vector<std::string>{"qwen2.5:3b", "Qwen2.5:3b", "nomic-embed-text"}));
}

TEST(RequiredModels, InstalledTestAllowsOnlyAnExtraTagOnTheInstalledSide) {
  struct Case {
    std::vector<std::string> installed;
    std::string wanted;
    bool expected;
  };
  // A model counts as installed if its name equals the wanted one or continues it with a colon.
  // For "llama3.1:8b", the entry "llama3.1:8b:extra" matches but "llama3.1:8b-q4" does not, as a
  // dash follows.
  const Case cases[] = {
      {{"nomic-embed-text:latest"}, "nomic-embed-text", true},
      {{"qwen2.5:3b"}, "qwen2.5:3b", true},
      {{"qwen2.5"}, "qwen2.5:3b", false},
      {{"qwen2.5:3b"}, "qwen2.5", true},
      {{"llama3.1:8b-q4"}, "llama3.1:8b", false},
      {{"llama3.1:8b:extra"}, "llama3.1:8b", true},
      {{"qwen2.5-coder:7b"}, "qwen2.5", false},
      {{"QWEN2.5:3b"}, "qwen2.5:3b", false},
      {{}, "qwen2.5:3b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mm::model_is_installed(c.installed, c.wanted), c.expected) << c.wanted;

  // An installed "qwen2.5" does not satisfy "qwen2.5:3b", while "nomic-embed-text:latest"
  // satisfies the untagged name. The missing ones keep the order of the required list.
  EXPECT_EQ(mm::missing_models({"qwen2.5:3b", "llama3.1:8b", "nomic-embed-text"}, {"nomic-embed-text:latest", "qwen2.5"}),
            (std::vector<std::string>{"qwen2.5:3b", "llama3.1:8b"}));
  // Entries count if they are objects with a text "name"; the number, the object without that
  // member and the bare string are passed over.
  EXPECT_EQ(mm::collect_model_names(json::parse(R"([{"name":"a:1"},{"name":5},{"model":"b"},"c",{"name":"d"}])")),
            (std::vector<std::string>{"a:1", "d"}));
}

// Feeds chunks; returns the payloads handed on.
struct ReaderRun {
  std::vector<json> events;
  mm::PullStreamReader::State state;
  std::string error;
};
// Feeds on even after the reader has succeeded or failed, so the cases can show that later lines
// are ignored. State and error are taken once, after the last chunk.
ReaderRun read_chunks(const std::vector<std::string>& chunks) {
  ReaderRun run;
  mm::PullStreamReader reader("m:1", [&](const json& p) { run.events.push_back(p); });
  for (const auto& c : chunks) reader.feed(c);
  run.state = reader.state();
  run.error = reader.error();
  return run;
}

// The model name must be the one read_chunks gives to the reader, or no payload would compare
// equal.
json progress(const std::string& status, std::uint64_t completed, std::uint64_t total, bool done = false) {
  return {{"model", "m:1"}, {"status", status}, {"completed", completed}, {"total", total}, {"done", done}};
}

TEST(PullStreamReader, TurnsEachLineIntoOneProgressPayload) {
  using State = mm::PullStreamReader::State;
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    std::vector<json> events;
    State state;
    std::string error;
  };
  // A line is handled when its line feed arrives. Numbers that are absent or not unsigned count as
  // 0, a status that is not text becomes "pulling", and done is true for "success". A text "error"
  // outranks a status on the same line: {"error":"disk full","status":"b"} fails the pull without
  // an event for "b". The literals are split after \xff and \xBD because the b that follows is a
  // hex digit and would join the escape.
  const Case cases[] = {
      {"numbers and success",
       {"{\"status\":\"pulling abc\",\"completed\":5,\"total\":10}\n{\"status\":\"success\"}\n"},
       {progress("pulling abc", 5, 10), progress("success", 0, 0, true)},
       State::Succeeded,
       ""},
      {"status text without numbers", {"{\"status\":\"verifying\"}\n"}, {progress("verifying", 0, 0)}, State::Reading, ""},
      {"numbers that are not unsigned integers",
       {"{\"status\":\"x\",\"completed\":12.5,\"total\":-1}\n"},
       {progress("x", 0, 0)},
       State::Reading,
       ""},
      {"no text status", {"{\"completed\":3,\"status\":7}\n"}, {progress("pulling", 3, 0)}, State::Reading, ""},
      {"not JSON and empty lines are skipped", {"garbage\n\n   \r\n{\"status\":\"a\"}\n"}, {progress("a", 0, 0)},
       State::Reading, ""},
      {"error text ends the pull without an event",
       {"{\"status\":\"a\"}\n{\"error\":\"disk full\",\"status\":\"b\"}\n{\"status\":\"success\"}\n"},
       {progress("a", 0, 0)},
       State::Failed,
       "OLLAMA_PULL_ERR: disk full"},
      {"a non-text error member is not an error", {"{\"error\":5,\"status\":\"c\"}\n"}, {progress("c", 0, 0)},
       State::Reading, ""},
      {"line split across chunks is handled once",
       {"{\"status\":\"pul", "ling\",\"total\":9", "}\n{\"status\":\"succ", "ess\"}\n"},
       {progress("pulling", 0, 9), progress("success", 0, 0, true)},
       State::Succeeded,
       ""},
      {"success without its line feed is not handled", {"{\"status\":\"success\"}"}, {}, State::Reading, ""},
      {"nothing after success is read",
       {"{\"status\":\"success\"}\n{\"status\":\"late\"}\n"},
       {progress("success", 0, 0, true)},
       State::Succeeded,
       ""},
      {"surrounding white space is trimmed", {"  {\"status\":\"success\"}  \r\n"}, {progress("success", 0, 0, true)},
       State::Succeeded, ""},
      {"invalid UTF-8 becomes the replacement character",
       {"{\"status\":\"a\xff" "b\"}\n"},
       {progress("a\xEF\xBF\xBD" "b", 0, 0)},
       State::Reading,
       ""},
  };
  for (const auto& c : cases) {
    auto run = read_chunks(c.chunks);
    EXPECT_EQ(run.events, c.events) << c.what;
    EXPECT_EQ(run.state, c.state) << c.what;
    EXPECT_EQ(run.error, c.error) << c.what;
  }
}

// The application handle of a test: recorded events, a manual clock, counted llama-server checks.
struct TestApp {
  platform::RecordingEventSink events;
  platform::ManualClock clock;
  std::atomic<int> llama_checks{0};
  // Read anew whenever the handle is asked for its window, so a test can switch it off between two
  // calls.
  bool window = true;
  // Other keys read as not set, which is a successful read without a value and not a failure.
  llm::SettingsReader settings = [](std::string_view key) -> Result<std::optional<std::string>> {
    if (key == "active_chat_model") return std::optional<std::string>("qwen2.5:3b");
    return std::optional<std::string>();
  };

  // The functions in the handle keep a pointer to this object, so the TestApp must outlive the
  // handle and the code that uses it.
  llm::AppHandle handle() {
    llm::AppHandle app;
    app.main_window = [this]() -> platform::EventSink* { return window ? &events : nullptr; };
    app.settings = [this]() -> const llm::SettingsReader* { return &settings; };
    app.ensure_llama_server = [this] { ++llama_checks; };
    // Runs the task on the caller's thread, so its effects are complete when the call returns and
    // the test needs no waiting.
    app.spawn_detached = [](std::function<void()> task) { task(); };
    app.clock = &clock;
    return app;
  }
};

// The real model server with the tiny GGUF published as the required models.
class ModelCheckTest : public ::testing::Test {
 protected:
  // Both names share one layer and so one digest, which the blob count in the first test relies
  // on. The models are published before the server starts.
  void SetUp() override {
    auto weights = StandInRegistry::layer(tiny_gguf(), kModelType);
    registry_.publish("qwen2.5", "3b", {weights});
    registry_.publish("nomic-embed-text", "latest", {weights});
    server_.emplace(store_.path(), registry_.base_url());
  }
  TempDir store_;
  StandInRegistry registry_;
  std::optional<ModelServerProcess> server_;
  TestApp app_;
  // Covers OLLAMA_HOST for the fixture's lifetime, so the plain setenv calls in the tests do not
  // leak into later ones. The address itself cannot be given here, because the server starts
  // later, in SetUp.
  ScopedEnv host_{"OLLAMA_HOST", std::nullopt};
  void point_at_server() { setenv("OLLAMA_HOST", server_->base_url().c_str(), 1); }
};

TEST_F(ModelCheckTest, PullsEveryMissingModelVerifiesItAndStartsLlamaServer) {
  point_at_server();
  mm::ModelPullLock lock;
  mm::ensure_required_models(app_.handle(), lock.flag(), "first-boot");

  EXPECT_FALSE(lock.flag()->load());
  EXPECT_EQ(app_.llama_checks, 1);
  // A model pulled as "nomic-embed-text" is listed with ":latest"; the check must accept that as
  // the same model, or it would pull again.
  EXPECT_EQ(mm::list_installed_models(), (std::vector<std::string>{"nomic-embed-text:latest", "qwen2.5:3b"}));
  EXPECT_EQ(app_.events.count("governor-alert"), 0u);
  // Each pull's progress ends with done; the model named is the one requested.
  std::vector<std::string> done_models;
  for (const auto& p : app_.events.payloads("model-download-progress"))
    if (p["done"] == true) done_models.push_back(p["model"]);
  EXPECT_EQ(done_models, (std::vector<std::string>{"qwen2.5:3b", "nomic-embed-text"}));
  // One wait of 2 s per model, between the finished pull and the look at the list. The 5 s retry
  // wait does not occur, since both were confirmed at the first attempt.
  EXPECT_EQ(app_.clock.sleeps(), (std::vector<platform::Clock::Duration>{2s, 2s}));

  // A second check finds everything present: no pull, no event, still the llama-server check.
  app_.events.clear();
  log::Capture capture;
  mm::ensure_required_models(app_.handle(), lock.flag(), "recovery");
  EXPECT_EQ(app_.events.events().size(), 0u);
  EXPECT_EQ(check_log(capture), std::vector<std::string>{"INFO [WATCHDOG:recovery] required models present "
                                                         "(qwen2.5:3b, nomic-embed-text) — nothing to pull"});
  EXPECT_EQ(app_.llama_checks, 2);
  // The two models and the repeated check cost one download, because the server already holds the
  // shared blob when the second model asks for it.
  EXPECT_EQ(registry_.blob_requests(StandInRegistry::layer(tiny_gguf(), kModelType).digest), 1);
}

TEST_F(ModelCheckTest, ServerDownGivesThreeAttemptsAndOneAlertPerModel) {
  setenv("OLLAMA_HOST", "http://127.0.0.1:9", 1);  // nothing listens on the discard port
  mm::ModelPullLock lock;
  log::Capture capture;
  mm::ensure_required_models(app_.handle(), lock.flag(), "recovery");

  auto lines = check_log(capture);
  // That makes 15 lines. For qwen2.5:3b the attempts are at 1, 3 and 5, their failures at 2, 4 and
  // 6 and the give-up at 7; nomic-embed-text fills 8 to 14.
  ASSERT_EQ(lines.size(), 1u + 2 * (3 * 2 + 1));  // not listed; per model 3 x (attempt, failure), give-up
  EXPECT_EQ(lines[0], "WARN [WATCHDOG:recovery] Ollama did not list its models — pulling all required");
  // rfind with position 0 is a prefix test; the rest of the message is the connection error's own
  // wording and is left open.
  EXPECT_EQ(lines[2].rfind("ERROR [WATCHDOG:recovery] pull qwen2.5:3b FAILED: OLLAMA_PULL_ERR: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[7], "ERROR [WATCHDOG:recovery] qwen2.5:3b failed to verify after 3 attempts");
  auto alerts = app_.events.payloads("governor-alert");
  ASSERT_EQ(alerts.size(), 2u);
  // The alert carries the last attempt's own failure text, as the log line gives it.
  const std::string logged = lines[6].substr(lines[6].find("FAILED: ") + 8);
  EXPECT_EQ(logged.rfind("OLLAMA_PULL_ERR: ", 0), 0u) << lines[6];
  EXPECT_EQ(alerts[0], json({{"kind", "MODEL_PULL_FAILED"},
                             {"model", "qwen2.5:3b"},
                             {"reason", "model not found in /api/tags after 3 pull attempts"},
                             {"error", logged}}));
  EXPECT_EQ(alerts[1]["model"], "nomic-embed-text");
  // No reply line was ever read, and unlike the download command the check sends no "Connecting…"
  // of its own.
  EXPECT_EQ(app_.events.count("model-download-progress"), 0u);
  // Two waits per model, between attempts 1 and 2 and between 2 and 3. None follows the last
  // attempt, and the 2 s wait is absent as no pull completed.
  EXPECT_EQ(app_.clock.sleeps(), (std::vector<platform::Clock::Duration>{5s, 5s, 5s, 5s}));
  // The llama-server check runs even when no model could be pulled.
  EXPECT_EQ(app_.llama_checks, 1);
  EXPECT_FALSE(lock.flag()->load());
}

TEST_F(ModelCheckTest, BusyFlagSkipsTheCheckAndRefusesTheCommand) {
  point_at_server();
  mm::ModelPullLock lock;
  // The test acts as another pull that holds the flag; both calls below must leave it set.
  lock.flag()->store(true);
  log::Capture capture;
  mm::ensure_required_models(app_.handle(), lock.flag(), "first-boot");
  // A skipped check leaves out the llama-server check as well.
  EXPECT_EQ(app_.llama_checks, 0);
  EXPECT_EQ(check_log(capture),
            std::vector<std::string>{"INFO [WATCHDOG:first-boot] pull skipped — another pull already in progress"});
  auto r = mm::download_bootstrap_model(app_.handle(), lock, "qwen2.5:3b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "A model pull is already in progress. Please wait.");
  EXPECT_TRUE(app_.events.events().empty());
  EXPECT_TRUE(lock.flag()->load());  // still the other holder's
  // The server was reachable, so an empty list shows that neither call pulled anything.
  EXPECT_EQ(mm::list_installed_models(), std::vector<std::string>{});
}

TEST_F(ModelCheckTest, DownloadCommandPullsWithProgressAndClearsTheFlag) {
  point_at_server();
  mm::ModelPullLock lock;
  ASSERT_TRUE(mm::download_bootstrap_model(app_.handle(), lock, "qwen2.5:3b"));
  EXPECT_FALSE(lock.flag()->load());
  auto events = app_.events.payloads("model-download-progress");
  // At least three: the command's own "Connecting…", one or more lines while the pull runs, and
  // the final success.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), json({{"model", "qwen2.5:3b"}, {"status", "Connecting…"}, {"completed", 0},
                                  {"total", 0}, {"done", false}}));
  EXPECT_EQ(events.back()["status"], "success");
  EXPECT_EQ(events.back()["done"], true);
  EXPECT_EQ(app_.llama_checks, 0);  // the command does not touch llama-server

  // Without a window the pull still happens, silently.
  app_.events.clear();
  app_.window = false;
  ASSERT_TRUE(mm::download_bootstrap_model(app_.handle(), lock, "nomic-embed-text"));
  EXPECT_TRUE(app_.events.events().empty());
  EXPECT_EQ(mm::list_installed_models(), (std::vector<std::string>{"nomic-embed-text:latest", "qwen2.5:3b"}));

  // An error line of the server is the command's error.
  auto missing = mm::download_bootstrap_model(app_.handle(), lock, "absent:1b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "OLLAMA_PULL_ERR: pull model manifest: file does not exist");
  auto bad = mm::download_bootstrap_model(app_.handle(), lock, "../bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(OLLAMA_PULL_HTTP_ERR: {"error":"invalid model name"})");
}

TEST(DownloadCommand, ServerThatNeverAnswersIsReportedAfterSixProbes) {
  StubServer stub;
  // The server answers, but with 503: a reply that is not a success counts as not ready, just like
  // no reply.
  stub.on("GET", "/api/tags", {.status = 503, .body = "starting"});
  ScopedEnv host("OLLAMA_HOST", stub.url());
  TestApp app;
  mm::ModelPullLock lock;
  auto r = mm::download_bootstrap_model(app.handle(), lock, "qwen2.5:3b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, mm::kServerNotRunning);
  EXPECT_EQ(stub.count("/api/tags"), 6u);
  EXPECT_EQ(stub.count("/api/pull"), 0u);
  // Each of the six probes is followed by a 5 s wait, the last one included, so the command gives
  // up after 30 s of the manual clock.
  EXPECT_EQ(app.clock.sleeps(), std::vector<platform::Clock::Duration>(6, 5s));
  auto events = app.events.payloads("model-download-progress");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "Connecting…");
  // The UI gets the same text as a progress status that the caller gets as the error.
  EXPECT_EQ(events[1]["status"], mm::kServerNotRunning);
  EXPECT_FALSE(lock.flag()->load());
}

TEST(ModelCheck, PullThatIsNeverListedIsRetriedThenReported) {
  StubServer stub;
  // The list stays the same whatever is pulled, so nomic-embed-text is reported as pulled but
  // can't be confirmed. qwen2.5:3b is present from the start and is not requested.
  stub.on("GET", "/api/tags", {.body = R"({"models":[{"name":"qwen2.5:3b"}]})"});
  stub.on("POST", "/api/pull", {.chunks = {"{\"status\":\"success\"}\n"}});
  ScopedEnv host("OLLAMA_HOST", stub.url());
  TestApp app;
  mm::ModelPullLock lock;
  log::Capture capture;
  mm::ensure_required_models(app.handle(), lock.flag(), "recovery");

  EXPECT_EQ(stub.count("/api/pull"), 3u);
  EXPECT_EQ(check_log(capture),
            (std::vector<std::string>{
                "INFO [WATCHDOG:recovery] pulling nomic-embed-text (attempt 1/3)",
                "WARN [WATCHDOG:recovery] pull nomic-embed-text attempt 1 completed but model not in /api/tags — retrying",
                "INFO [WATCHDOG:recovery] pulling nomic-embed-text (attempt 2/3)",
                "WARN [WATCHDOG:recovery] pull nomic-embed-text attempt 2 completed but model not in /api/tags — retrying",
                "INFO [WATCHDOG:recovery] pulling nomic-embed-text (attempt 3/3)",
                "WARN [WATCHDOG:recovery] pull nomic-embed-text attempt 3 completed but model not in /api/tags — retrying",
                "ERROR [WATCHDOG:recovery] nomic-embed-text failed to verify after 3 attempts",
            }));
  for (const auto& r : stub.requests()) {
    if (r.path == "/api/pull") {
      EXPECT_EQ(json::parse(r.body), json({{"name", "nomic-embed-text"}, {"stream", true}}));
    }
  }
  // 2 s before the list is read after each completed pull, and 5 s before a new attempt: 2, 5, 2,
  // 5, 2. Nothing follows the third, as no attempt is left.
  EXPECT_EQ(app.clock.sleeps(), (std::vector<platform::Clock::Duration>{2s, 5s, 2s, 5s, 2s}));
  auto alerts = app.events.payloads("governor-alert");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["model"], "nomic-embed-text");
  EXPECT_EQ(app.llama_checks, 1);
}

TEST(ModelCheck, UnlistedServerMeansEveryRequiredModelIsPulled) {
  StubServer stub;
  // The first listing fails and the next one already names both models, so the confirmation after
  // each pull succeeds at once.
  stub.on_sequence("GET", "/api/tags", {{.status = 500}, {.body = R"({"models":[{"name":"qwen2.5:3b"},{"name":"nomic-embed-text:latest"}]})"}});
  stub.on("POST", "/api/pull", {.chunks = {"{\"status\":\"success\"}\n"}});
  ScopedEnv host("OLLAMA_HOST", stub.url());
  TestApp app;
  mm::ModelPullLock lock;
  log::Capture capture;
  mm::ensure_required_models(app.handle(), lock.flag(), "first-boot");
  // What to pull is settled by the first, failed listing. nomic-embed-text is pulled although the
  // listing read after the first pull already contains it.
  EXPECT_EQ(stub.count("/api/pull"), 2u);
  EXPECT_EQ(app.events.count("governor-alert"), 0u);
  EXPECT_EQ(check_log(capture), (std::vector<std::string>{
                                    "WARN [WATCHDOG:first-boot] Ollama did not list its models — pulling all required",
                                    "INFO [WATCHDOG:first-boot] pulling qwen2.5:3b (attempt 1/3)",
                                    "INFO [WATCHDOG:first-boot] qwen2.5:3b verified present in /api/tags",
                                    "INFO [WATCHDOG:first-boot] pulling nomic-embed-text (attempt 1/3)",
                                    "INFO [WATCHDOG:first-boot] nomic-embed-text verified present in /api/tags",
                                }));
}

// A pull reply that breaks off: what pull_model makes of each way a reply can end.
TEST(PullModel, EachWayTheReplyEndsHasItsError) {
  struct Case {
    const char* what;
    StubReply reply;
    std::string error;
  };
  // A stream that ends without a complete success line is unconfirmed, even if the word arrived
  // without its line feed. An HTTP error keeps its raw body, while an error line gives just its
  // text.
  const Case cases[] = {
      {"no success line", {.chunks = {"{\"status\":\"pulling\"}\n"}}, mm::kStreamUnconfirmed},
      {"success without line feed", {.chunks = {"{\"status\":\"pulling\"}\n", "{\"status\":\"success\"}"}},
       mm::kStreamUnconfirmed},
      {"error status with body", {.status = 500, .body = "{\"error\":\"boom\"}"},
       "OLLAMA_PULL_HTTP_ERR: {\"error\":\"boom\"}"},
      {"error line", {.chunks = {"{\"error\":\"no space left\"}\n"}}, "OLLAMA_PULL_ERR: no space left"},
  };
  for (const auto& c : cases) {
    StubServer stub;
    stub.on("POST", "/api/pull", c.reply);
    ScopedEnv host("OLLAMA_HOST", stub.url());
    // A null event sink is allowed: the pull runs and its result is returned without progress.
    auto r = mm::pull_model(nullptr, "m");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.error) << c.what;
  }
  // With no server at all, the connection failure carries the same prefix as an error line from
  // the server.
  ScopedEnv host("OLLAMA_HOST", "http://127.0.0.1:9");
  auto refused = mm::pull_model(nullptr, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("OLLAMA_PULL_ERR: ", 0), 0u) << refused.error().message;
}

TEST(PullModel, ReplyThatBreaksOffMidStreamIsAStreamError) {
  // A bare HTTP server is used here because the handler itself has to break the connection in
  // mid-body.
  httplib::Server server;
  server.Post("/api/pull", [](const httplib::Request&, httplib::Response& res) {
    // Returning false ends the reply without the closing chunk of chunked encoding, so the client
    // sees a broken body and not an orderly end.
    res.set_chunked_content_provider("application/x-ndjson", [](std::size_t, httplib::DataSink& sink) {
      std::string line = "{\"status\":\"pulling\"}\n";
      sink.write(line.data(), line.size());
      return false;  // the connection drops before the body ends
    });
  });
  // Binding before the thread starts makes the port known for OLLAMA_HOST and lets the pull
  // connect without a wait for the thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  ScopedEnv host("OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(port));
  platform::RecordingEventSink events;
  auto r = mm::pull_model(&events, "m");
  // Stop and join come before the first ASSERT, because returning with a joinable std::thread
  // would terminate the process.
  server.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("PULL_STREAM_ERR: ", 0), 0u) << r.error().message;
  // The line that arrived before the break was still reported as progress.
  EXPECT_EQ(events.count("model-download-progress"), 1u);
}

}  // namespace
}  // namespace zembra::test
