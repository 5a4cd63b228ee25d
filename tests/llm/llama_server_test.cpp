// The llama-server launcher: command line, model-file look-up, and launches of the real llama-server on
// the tiny generated model, with a loopback stand-in for the model server.
#include "llm/llama_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/llm_runtime.h"
#include "app/main_window.h"
#include "llm/active_model.h"
#include "llm/llama_api.h"
#include "orchestrator/rewrite_prompt.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/state.h"
#include "support/model_server_fixture.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"

namespace fs = std::filesystem;
namespace mm = zembra::llm::model_manager;
namespace wd = zembra::llm::watchdog;
using namespace std::chrono_literals;
using nlohmann::json;
using zembra::test::ScopedEnv;
using zembra::test::StubServer;

namespace {

// Drops the payloads, so that a test can compare which events were sent and in what order in one
// step.
std::vector<std::string> names(const std::vector<zembra::platform::RecordingEventSink::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// The FROM line stands between a comment and a TEMPLATE line, so the path has to be picked out of
// the text of a model file.
std::string show_reply(const std::string& path) {
  return json({{"modelfile", "# Modelfile\nFROM " + path + "\nTEMPLATE {{ .Prompt }}\n"}}).dump();
}

// ------------------------------------------------------------------------------------------------ command
// line

TEST(LlamaServerArgs, PerGpuTier) {
  // What each tier gets, in the order the launcher writes it. A machine without a usable GPU gets
  // exactly this list, and the other tiers add their options at the end.
  const std::vector<std::string> base = {"--model",   "/m/x.gguf",  "--port", "8080",       "--host",
                                         "127.0.0.1", "--ctx-size", "32768",  "--embedding"};
  auto with = [&](std::vector<std::string> tail) {
    auto v = base;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  // A High profile with flash attention switched off by hand. It proves that the flag follows its
  // own field: the tier still gives 99 layers, but "--flash-attn" is left out.
  wd::HardwareProfile high_without_flash = wd::profile_for_vram(16384);
  high_without_flash.flash_attention = false;
  struct Case {
    const char* name;
    wd::HardwareProfile profile;
    std::vector<std::string> expected;
  } cases[] = {
      {"None", wd::profile_for_vram(0), base},
      {"Mid", wd::profile_for_vram(6000), with({"--n-gpu-layers", "20"})},
      {"High", wd::profile_for_vram(16384), with({"--n-gpu-layers", "99", "--flash-attn", "on"})},
      {"High without flash attention", high_without_flash, with({"--n-gpu-layers", "99"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wd::build_llama_server_args("/m/x.gguf", c.profile, 8080, 32768), c.expected) << c.name;
}

TEST(LlamaServerPaths, VerbatimPrefixAndSidecarDirectory) {
  // The prefix is removed when a drive letter and colon follow it. The UNC form is kept whole,
  // because cutting four characters there would leave "UNC\server\share", which is no valid path.
  struct Strip {
    std::string in, out;
  } strips[] = {{R"(\\?\D:\Apps\Tool)", R"(D:\Apps\Tool)"},
                {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
                {R"(\\?\C:)", R"(C:)"},
                {"/opt/zembra/bin", "/opt/zembra/bin"},
                {"", ""}};
  for (const auto& s : strips) EXPECT_EQ(mm::strip_verbatim_prefix(s.in).string(), s.out) << s.in;

  // When the last part of the working directory is exactly "build", its "bin" folder is used, even
  // if another folder was given. "builds" does not match. Otherwise the given folder is used, or
  // the working directory if that is empty.
  struct Dir {
    fs::path cwd, bin_dir, expected;
  } dirs[] = {{"/src/zembra/build", "/opt/zembra/bin", "/src/zembra/build/bin"},
              {"/home/u", "/opt/zembra/bin", "/opt/zembra/bin"},
              {"/home/u/builds", "/opt/zembra/bin", "/opt/zembra/bin"},
              {"/home/u", "", "/home/u"},
              {"", "", ""}};
  for (const auto& d : dirs) EXPECT_EQ(mm::sidecar_directory(d.cwd, d.bin_dir), d.expected) << d.cwd;
}

// The return value tells the caller whether to go on reading: true after a line or a read error,
// false once the process has ended.
TEST(LlamaServerOutput, ChunksAndExitCodeForms) {
  using Kind = wd::OutputEvent::Kind;
  zembra::log::Capture logs;
  // The byte 0xff is not valid UTF-8 and is logged as the replacement character.
  EXPECT_TRUE(mm::forward_llama_server_output({Kind::Line, "load \xff model", {}}));
  // A read error leaves no log line, which is why the list below has three messages for four
  // events.
  EXPECT_TRUE(mm::forward_llama_server_output({Kind::Error, "ignored", {}}));
  EXPECT_FALSE(mm::forward_llama_server_output({Kind::Terminated, {}, 3}));
  // An exit without a code, as after a kill by signal, is logged as None.
  EXPECT_FALSE(mm::forward_llama_server_output({Kind::Terminated, {}, std::nullopt}));
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) messages.push_back(r.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"[llama-server] load \xEF\xBF\xBD model",
                                                "[llama-server] exited (code Some(3))",
                                                "[llama-server] exited (code None)"}));
}

// ------------------------------------------------------------------------------------------------ model file

class GgufLookup : public ::testing::Test {
 protected:
  // The stub and the home folder come before the two environment settings, which take their
  // address and path when they are constructed. Members are destroyed in reverse, so the
  // environment is restored before the server and folder go away.
  StubServer models_;
  zembra::test::TempDir home_;
  ScopedEnv ollama_{"OLLAMA_HOST", models_.url()};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Notes the requested sleeps, so the retry pauses can be checked by number and length.
  zembra::platform::ManualClock clock_;
  zembra::log::Capture logs_;
  std::string gguf_ = zembra::test::tiny_llama_model().string();
};

// An error status and a 200 reply that is not JSON both count as failed attempts. The third reply
// names an existing file, so the fallback listing is not consulted.
TEST_F(GgufLookup, ShowAnswersOnTheThirdTry) {
  models_.on_sequence(
      "POST", "/api/show",
      {{.status = 500, .body = "busy"}, {.status = 200, .body = "not json"}, {.body = show_reply(gguf_)}});
  EXPECT_EQ(mm::resolve_gguf_path("tiny:latest", {}, clock_), gguf_);
  EXPECT_EQ(models_.count("/api/show"), 3u);
  EXPECT_EQ(json::parse(models_.requests()[0].body), json({{"name", "tiny:latest"}}));
  // Three attempts have two pauses between them; there is none before the first or after the
  // success.
  EXPECT_EQ(clock_.sleeps(), (std::vector<zembra::platform::Clock::Duration>{3s, 3s}));
  EXPECT_TRUE(logs_.contains("[GGUF] /api/show attempt 1/5 failed — retrying in 3 s"));
  EXPECT_TRUE(logs_.contains("[GGUF] /api/show attempt 2/5 failed — retrying in 3 s"));
  EXPECT_FALSE(logs_.contains("falling back"));
  EXPECT_EQ(models_.count("/api/tags"), 0u);
}

TEST_F(GgufLookup, FirstFromLineNamingAnExistingFileWins) {
  // The first FROM names a file that does not exist and is passed over. The second has a tab in
  // front of the path and blanks and a carriage return behind it, all of which must be trimmed for
  // the file to be found. The third exists too, but comes later.
  const std::string modelfile =
      "FROM /nowhere/missing.gguf\r\nFROM \t" + gguf_ + "  \r\nFROM " + home_.path().string();
  models_.on("POST", "/api/show", {.body = json({{"modelfile", modelfile}}).dump()});
  EXPECT_EQ(mm::resolve_gguf_path("m", {}, clock_), gguf_);
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(GgufLookup, TagsFallbackFindsTheBlobUnderHome) {
  models_.on("POST", "/api/show", {.status = 404, .body = R"({"error":"model not found"})"});
  // The coder model is listed first to show that a shared beginning is not enough: for "qwen2.5"
  // the name must go on with ":" and a tag.
  models_.on("GET", "/api/tags", {.body = R"({"models":[{"name":"qwen2.5-coder:7b","digest":"sha256:c0de"},
                                    {"name":"qwen2.5:latest","digest":"sha256:abc"}]})"});
  // The digest "sha256:abc" becomes the file name "sha256-abc": the colon is replaced by a dash.
  const fs::path blob = home_.path() / ".ollama" / "models" / "blobs" / "sha256-abc";

  // The blob is not there yet: a warning with the path, no model file.
  EXPECT_EQ(mm::resolve_gguf_path("qwen2.5", {}, clock_), std::nullopt);
  // All five attempts are used before the fallback, with four pauses between them and none after
  // the last.
  EXPECT_EQ(models_.count("/api/show"), 5u);
  EXPECT_EQ(clock_.sleeps().size(), 4u);
  EXPECT_TRUE(logs_.contains("[GGUF] /api/show failed 5× — falling back to /api/tags blob path"));
  EXPECT_TRUE(logs_.contains("[GGUF] Blob not at expected path: " + blob.string()));

  // The content is no real model. The look-up checks that the file exists and does not open it to
  // judge it.
  zembra::test::write_file(blob, "GGUF");
  EXPECT_EQ(mm::resolve_gguf_path("qwen2.5", {}, clock_), blob.string());
  EXPECT_TRUE(logs_.contains("[GGUF] Found via /api/tags fallback: " + blob.string()));
  // "qwen2.5-coder:7b" does not belong to "qwen2.5", nor "qwen2.5:latest" to "qwen2".
  EXPECT_EQ(mm::resolve_gguf_path("qwen2", {}, clock_), std::nullopt);
}

TEST_F(GgufLookup, UnusableListingGivesNothing) {
  models_.on("POST", "/api/show", {.status = 500});
  // The blob exists from the start, so each empty result below comes from the listing and not from
  // a missing file.
  zembra::test::write_file(home_.path() / ".ollama" / "models" / "blobs" / "sha256-abc", "GGUF");
  // The first case has a perfectly usable body under status 500, so the status is what rejects it.
  // In the last, "mm:1" ends in the wanted "m:1" but is a different name.
  struct Case {
    const char* name;
    zembra::test::StubReply tags;
  } cases[] = {
      {"error status", {.status = 500, .body = R"({"models":[{"name":"m:1","digest":"sha256:abc"}]})"}},
      {"not JSON", {.body = "<html>"}},
      {"models not an array", {.body = R"({"models":{"name":"m:1"}})"}},
      {"digest not text", {.body = R"({"models":[{"name":"m:1","digest":7}]})"}},
      {"no matching name", {.body = R"({"models":[{"name":"mm:1","digest":"sha256:abc"}]})"}},
  };
  for (const auto& c : cases) {
    models_.on("GET", "/api/tags", c.tags);
    EXPECT_EQ(mm::resolve_gguf_path("m", {}, clock_), std::nullopt) << c.name;
  }
  // The same listing with a text digest finds the blob.
  models_.on("GET", "/api/tags", {.body = R"({"models":[{"name":"m:1","digest":"sha256:abc"}]})"});
  // Shows that the cases above failed for their own reasons, and that a name without a tag matches
  // an entry whose tag is "1", not just "latest".
  EXPECT_NE(mm::resolve_gguf_path("m", {}, clock_), std::nullopt);
  // Without a home folder there is no store to look in.
  ScopedEnv no_home("HOME", std::nullopt);
  // The listing is still the good one, so the missing HOME alone accounts for the empty result.
  EXPECT_EQ(mm::resolve_gguf_path("m", {}, clock_), std::nullopt);
}

// Checks the look-up against replies of the real model server instead of hand-written ones. The
// registry is created first because the server pulls the model from its address.
TEST(GgufLookupRealModelServer, ShowNamesThePulledBlob) {
  zembra::test::TempDir store;
  zembra::test::StandInRegistry registry;
  const std::string gguf = zembra::test::tiny_gguf();
  registry.publish("tiny", "latest",
                   {zembra::test::StandInRegistry::layer(gguf, "application/vnd.ollama.image.model")});
  zembra::test::ModelServerProcess server(store.path(), registry.base_url());
  ASSERT_FALSE(server.pull("tiny").empty());
  ScopedEnv ollama("OLLAMA_HOST", server.base_url());
  zembra::platform::ManualClock clock;
  const auto path = mm::resolve_gguf_path("tiny", {}, clock);
  ASSERT_TRUE(path.has_value());
  // Compares the file's content, since its path is decided by the model server.
  EXPECT_EQ(zembra::test::read_file(*path), gguf);
  // No pause means that the first /api/show attempt was enough.
  EXPECT_TRUE(clock.sleeps().empty());
}

// ------------------------------------------------------------------------------------------------ launches

class Settings {
 public:
  // An empty optional removes the key, so a later read reports it as not set, which is different
  // from an empty string.
  void set(const std::string& key, std::optional<std::string> value) {
    std::lock_guard g(mu_);
    if (value)
      values_[key] = *value;
    else
      values_.erase(key);
  }
  // Hands out a pointer to the member, so this object has to live as long as any handle that uses
  // it.
  const zembra::llm::SettingsReader* reader() const { return &reader_; }

 private:
  // The function captures this object and uses the mutex and map declared after it. That works
  // because they are touched when it is called, by which time construction is complete. The mutex
  // also rules out copying, which would leave the pointer aimed at the old object.
  zembra::llm::SettingsReader reader_ =
      [this](std::string_view key) -> zembra::Result<std::optional<std::string>> {
    // Launches may read the settings from other threads, as the test with two queued checks does.
    std::lock_guard g(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::nullopt;
    return it->second;
  };
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// The llama-server processes this test process started that still run.
std::vector<pid_t> llama_pids() {
  std::vector<pid_t> out;
  for (pid_t pid : zembra::platform::process::started_pids()) {
    std::error_code ec;
    // Asks the system which program the PID is running. If the process has gone, the link cannot
    // be read, the path is empty and the PID is left out, with no exception thrown.
    if (fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec).filename() == "llama-server")
      out.push_back(pid);
  }
  return out;
}

// Signal 0 delivers nothing and just tests whether the PID can be signalled. A child that has
// ended but has not been waited for still counts as alive, so a false result means that it was
// also collected.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Launches the real llama-server on a port of its own, with a stub in place of the model server.
// Settings, events, logs and background tasks all stay within the fixture.
class LlamaLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    models_.on_call("POST", "/api/show",
                    [this](const zembra::test::StubRequest& req) -> zembra::test::StubReply {
                      // Parsed without exceptions: a malformed body gives a value that is no
                      // object and ends in the 404 below.
                      const auto body = json::parse(req.body, nullptr, false);
                      if (body.is_object() && body.value("name", "") == "tiny:latest")
                        return {.body = show_reply(gguf_)};
                      return {.status = 404, .body = R"({"error":"model not found"})"};
                    });
    // With no models listed the fallback finds nothing either, so any name but "tiny:latest" stays
    // unresolved.
    models_.on("GET", "/api/tags", {.body = R"({"models":[]})"});
    settings_.set("active_chat_model", "tiny:latest");
    settings_.set("llama_ctx_size", "8192");
    options_.port = static_cast<std::uint16_t>(port_);
    // The program's own warm-up is used, so that the tests can look for its log lines after a
    // launch.
    options_.warm_up = zembra::main::warm_prompt_cache;
    // The pauses are real waits in these tests, so they are kept short.
    options_.timings.pause_after_stop = 50ms;
    options_.timings.health_pause = 100ms;
    options_.timings.health_attempts = 600;  // up to a minute on a busy machine
    options_.timings.show_retry_pause = 10ms;
  }

  void TearDown() override {
    // Background tasks come first: they may still be talking to the server and using members of
    // this fixture. The server is stopped next. The record belongs to the whole process, so it is
    // emptied last, or the next test would start with this one's model and size.
    join_tasks();
    mm::stop_started_llama_server();
    mm::ServerRecord& record = mm::server_record();
    std::lock_guard g(record.lock);
    record.running.reset();
  }

  // The callbacks point into this fixture, so a handle must not be used after the test has ended.
  zembra::llm::AppHandle app() {
    zembra::llm::AppHandle a;
    a.main_window = [this] { return &events_; };
    a.settings = [this] { return settings_.reader(); };
    // Despite the name the thread is kept and not detached. That lets join_tasks() wait for it
    // before the members it uses are destroyed.
    a.spawn_detached = [this](std::function<void()> task) {
      std::lock_guard g(tasks_mu_);
      tasks_.emplace_back(std::move(task));
    };
    return a;
  }

  // Makes a new handle for each call, as separate callers would. What carries over between calls
  // is the process-wide record.
  void ensure() { mm::ensure_llama_server(app(), options_); }

  void join_tasks() {
    std::vector<std::thread> tasks;
    {
      // The list is taken out under the lock and joined without it, so a task that starts another
      // one while being waited for does not block on the lock.
      std::lock_guard g(tasks_mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Must stay above the environment settings, whose addresses are built by url() from this port.
  int port_ = zembra::test::free_loopback_port();
  // Gives each test its own place for the PID file, so that it neither sees nor stops the server
  // of a test running beside it.
  zembra::test::TempDir runtime_dir_;
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR",
                         runtime_dir_.path().string()};  // the PID file of this test's server
  StubServer models_;
  ScopedEnv ollama_{"OLLAMA_HOST", models_.url()};
  // The two variables serve different steps: the launcher's health check asks the first, the
  // warm-up the second. Both lead to the server under test, and a test can redirect one alone.
  ScopedEnv llama_url_{"LLAMA_SERVER_URL", url()};
  ScopedEnv llama_host_{"LLAMA_SERVER_HOST", url()};
  // Left unset to get the tier without a GPU, so the command line has no GPU options on any
  // machine.
  ScopedEnv vram_{"ZEMBRA_VRAM_MB_OVERRIDE", std::nullopt};
  // The started servers inherit this: one thread each, so that servers of tests running side by side do not
  // spin against each other (the command line itself stays as the launcher builds it).
  ScopedEnv threads_{"LLAMA_ARG_THREADS", "1"};
  std::string gguf_ = zembra::test::tiny_llama_model().string();
  Settings settings_;
  zembra::platform::RecordingEventSink events_;
  zembra::log::Capture logs_;
  mm::LaunchOptions options_;
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
};

// Follows one server through its life in four steps: first launch, nothing to do, new size, and
// death from outside. Each step builds on the state left by the one before, so their order
// matters.
TEST_F(LlamaLaunch, RestartsOnlyForANewSizeOrADeadServer) {
  ensure();
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
  EXPECT_EQ(events_.events()[0].payload, json({{"model", "tiny:latest"}}));
  EXPECT_EQ(events_.events()[1].payload, json({{"model", "tiny:latest"}}));
  EXPECT_EQ(mm::running_ctx_size(), 8192u);
  EXPECT_TRUE(logs_.contains("[WATCHDOG] Resolved GGUF: " + gguf_));
  // The logged list ends with "--embedding" and has no GPU options, which ties it to the unset
  // memory variable in the fixture.
  EXPECT_TRUE(logs_.contains("[WATCHDOG] llama-server args: [\"--model\", \"" + gguf_ + "\", \"--port\", \"" +
                             std::to_string(port_) +
                             "\", \"--host\", \"127.0.0.1\", \"--ctx-size\", \"8192\", \"--embedding\"]"));
  EXPECT_TRUE(logs_.contains("[WATCHDOG] llama-server ready — model tiny:latest loaded"));
  // The warm-up ran against the new server: both prompts were processed.
  join_tasks();
  // The warm-up runs as a background task, so its log lines are certain to be there only once the
  // tasks are joined.
  EXPECT_TRUE(logs_.contains("[chat] system prompt cache warmed in ")) << "no chat warm-up";
  EXPECT_TRUE(logs_.contains("[query_rewrite] prompt cache warmed in ")) << "no rewrite warm-up";
  const auto first = llama_pids();
  ASSERT_EQ(first.size(), 1u);

  // Unchanged and healthy: left alone, one model-ready.
  events_.clear();
  ensure();
  // No "model-loading" this time. "model-ready" is still sent, so the window learns the state even
  // when nothing was started.
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-ready"}));
  EXPECT_TRUE(
      logs_.contains("[WATCHDOG] llama-server already serving tiny:latest (ctx 8192) — not restarting"));
  EXPECT_EQ(llama_pids(), first);

  // A new context size: the old server is stopped, a new one serves the new size.
  settings_.set("llama_ctx_size", "16384");
  events_.clear();
  ensure();
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
  EXPECT_EQ(mm::running_ctx_size(), 16384u);
  // The old process must be gone and collected, since both servers use the same port.
  EXPECT_FALSE(alive(first[0]));
  const auto second = llama_pids();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  // The arguments in /proc are separated by zero bytes, so the size is looked for inside the whole
  // text instead of comparing it.
  EXPECT_TRUE(
      zembra::test::read_file(fs::path("/proc") / std::to_string(second[0]) / "cmdline").find("16384") !=
      std::string::npos);

  // Killed from outside: the exit is logged, and the next check starts it again.
  ASSERT_EQ(::kill(second[0], SIGKILL), 0);
  // The exit is noticed by another thread, so the test polls for up to 4 seconds (200 times 20
  // ms). A process killed by a signal has no exit code, hence None.
  for (int i = 0; i < 200 && !logs_.contains("[llama-server] exited (code None)"); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(logs_.contains("[llama-server] exited (code None)"));
  events_.clear();
  ensure();
  // Model and size are unchanged and the record still says 16384. The failed health check alone is
  // what causes this launch.
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
  EXPECT_EQ(mm::running_ctx_size(), 16384u);
  const auto third = llama_pids();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_TRUE(zembra::llm::llama_api::is_healthy(url(), 3s));

  // The program's exit stops it with the other sidecars it started.
  EXPECT_EQ(zembra::main::stop_started_sidecar("llama-server"), 1);
  // Waits up to 4 seconds and stops early once the process has either been collected or no longer
  // shows up as a running llama-server.
  for (int i = 0; i < 200 && alive(third[0]) && !llama_pids().empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(llama_pids().empty());
}

// The model file is looked up before the old server is stopped, so a name that cannot be resolved
// costs nothing that is running. The record is emptied all the same, and that is what makes the
// next call launch.
TEST_F(LlamaLaunch, MissingModelFileStopsNothingAndTheNextCallLaunches) {
  ensure();
  const auto first = llama_pids();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(mm::running_ctx_size(), 8192u);

  settings_.set("active_chat_model", "missing:1");
  events_.clear();
  ensure();
  // No "model-ready" follows, because nothing serves the requested model.
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading"}));
  EXPECT_TRUE(
      logs_.contains("[WATCHDOG] Cannot resolve GGUF path for 'missing:1' — llama-server not started. "
                     "Ensure the model is downloaded via Ollama first."));
  // The record says nothing while a server still runs: it describes the last launch that
  // succeeded, not what answers on the port.
  EXPECT_EQ(mm::running_ctx_size(), std::nullopt);
  EXPECT_EQ(llama_pids(), first);  // the older server keeps running
  EXPECT_TRUE(zembra::llm::llama_api::is_healthy(url(), 3s));

  // The record is empty: the next call launches although a server answers /health.
  settings_.set("active_chat_model", "tiny:latest");
  events_.clear();
  ensure();
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
  // The server left over from before is stopped by this launch, even though the record no longer
  // mentioned it.
  EXPECT_FALSE(alive(first[0]));
  EXPECT_EQ(mm::running_ctx_size(), 8192u);
}

TEST_F(LlamaLaunch, QueuedChecksSeeTheLastSettingsAndLaunchOnce) {
  // The size is set before either thread starts. Whichever gets the lock first launches, and the
  // other waits and then finds a healthy server with the right model and size.
  settings_.set("llama_ctx_size", "16384");
  std::thread a([this] { ensure(); });
  std::thread b([this] { ensure(); });
  a.join();
  b.join();
  // One launch gives one "model-loading", while both calls report "model-ready". Two launches
  // would show up here as a second loading event.
  EXPECT_EQ(events_.count("model-loading"), 1u);
  EXPECT_EQ(events_.count("model-ready"), 2u);
  EXPECT_TRUE(
      logs_.contains("[WATCHDOG] llama-server already serving tiny:latest (ctx 16384) — not restarting"));
  EXPECT_EQ(mm::running_ctx_size(), 16384u);
  EXPECT_EQ(llama_pids().size(), 1u);
}

TEST_F(LlamaLaunch, HealthAskedWhereNothingAnswersGivesUpAfterAllAttempts) {
  // Only the health check is led astray. The server itself starts on its usual port and would be
  // healthy there.
  ScopedEnv elsewhere("LLAMA_SERVER_URL",
                      "http://127.0.0.1:" + std::to_string(zembra::test::free_loopback_port()));
  // Keeps the test short: 24 attempts with 10 ms between them, where the fixture allows up to a
  // minute.
  options_.timings.health_attempts = 24;
  options_.timings.health_pause = 10ms;
  options_.timings.health_timeout = 500ms;
  ensure();
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading"}));
  // Each attempt logs its own line, counted from 1 and including the last, so there are 24 of
  // them.
  for (int i = 1; i <= 24; ++i)
    EXPECT_TRUE(
        logs_.contains("[WATCHDOG] llama-server not yet healthy (attempt " + std::to_string(i) + "/24)…"))
        << i;
  EXPECT_TRUE(logs_.contains("[WATCHDOG] llama-server did not become healthy within"));
  EXPECT_FALSE(logs_.contains("[WATCHDOG] llama-server healthy (attempt"));
  // The record is filled after the health check succeeds, so a launch that gave up leaves it
  // empty.
  EXPECT_EQ(mm::running_ctx_size(), std::nullopt);
  EXPECT_EQ(llama_pids().size(), 1u);  // left running; the next launch stops it
}

// The model file resolves here, and the launch fails one step later when the program is looked for
// in an empty folder. Unlike a missing model, this reaches the window as a "system-error".
TEST_F(LlamaLaunch, MissingSidecarIsABootFailure) {
  zembra::test::TempDir empty_bin;
  options_.bin_dir = empty_bin.path();
  ensure();
  ASSERT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "system-error"}));
  const json error = events_.events()[1].payload;
  EXPECT_EQ(error["kind"], "OLLAMA_BOOT_FAIL");
  // Just the beginning is compared, because the rest of the reason depends on the temporary
  // folder.
  EXPECT_TRUE(
      error["reason"].get<std::string>().starts_with("llama-server binary missing from installation: "));
  EXPECT_TRUE(logs_.contains("[WATCHDOG] llama-server sidecar not in bundle: "));
  EXPECT_EQ(mm::running_ctx_size(), std::nullopt);
  EXPECT_TRUE(llama_pids().empty());
}

}  // namespace

namespace {

TEST_F(LlamaLaunch, AServerAnEarlierRunLeftBehindIsStoppedFirst) {
  // An earlier run of the program ended without stopping its server, which still holds the port.
  zembra::test::TinyLlamaServer left_behind({}, port_);
  // Waits until the old server really holds the port; otherwise the new one could take it without
  // having to stop anything.
  ASSERT_TRUE(left_behind.wait_healthy());
  // Written by hand because this server was not started by the launcher. The file is the
  // launcher's one link to a process from an earlier run.
  zembra::test::write_file(runtime_dir_.path() / "llama-server.pid",
                           std::to_string(left_behind.pid()) + "\n");
  ensure();
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
  const auto ours = llama_pids();
  ASSERT_EQ(ours.size(), 1u);  // the new one (the left-behind one is no Child of the launcher)
  EXPECT_NE(ours[0], left_behind.pid());
  // The file now names the new server, with the same newline after the number, so that the next
  // run could find it in turn.
  EXPECT_EQ(zembra::test::read_file(runtime_dir_.path() / "llama-server.pid"),
            std::to_string(ours[0]) + "\n");
  // The new server owns the port: the old one is gone.
  EXPECT_FALSE(
      zembra::platform::process::pid_runs_executable(left_behind.pid(), zembra::test::llama_server_exe()));
  EXPECT_TRUE(zembra::llm::llama_api::is_healthy(url(), 3s));
}

TEST_F(LlamaLaunch, ARecordedPidOfAnotherProgramIsLeftAlone) {
  // The PID exists but belongs to this test program. A PID can be reused after a restart, so the
  // launcher has to check which program runs under it before stopping it.
  zembra::test::write_file(runtime_dir_.path() / "llama-server.pid", std::to_string(::getpid()) + "\n");
  ensure();  // would end this test process if the PID were signalled
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading", "model-ready"}));
}

}  // namespace

namespace {

// Checks the link between the program's state and the launcher: a registered launcher turns into a
// callable on the handle, and calling it runs a real launch attempt.
TEST_F(LlamaLaunch, TheRuntimeRunsTheLauncherThatSetupRegistered) {
  zembra::platform::StateRegistry state;
  // Without a registered launcher the function is empty, so callers have to test it before
  // calling.
  EXPECT_FALSE(zembra::main::llm_app_handle(state, &events_).ensure_llama_server);  // a dispatcher alone

  state.manage(
      std::make_shared<zembra::main::LlamaServerLauncher>(zembra::main::LlamaServerLauncher{options_}));
  const auto app = zembra::main::llm_app_handle(state, &events_);
  ASSERT_TRUE(app.ensure_llama_server);
  app.ensure_llama_server();
  // No database yet: the built-in model, which the model server does not have.
  const std::string model = mm::default_chat_model(std::nullopt);
  // The stub answers 404 for the built-in model, so the attempt ends after "model-loading" and no
  // server is started.
  EXPECT_EQ(names(events_.events()), (std::vector<std::string>{"model-loading"}));
  EXPECT_EQ(events_.events()[0].payload, json({{"model", model}}));
  EXPECT_EQ(json::parse(models_.requests()[0].body), json({{"name", model}}));
  // The record is created by the attempt itself, even though it failed, and holds no running
  // server.
  EXPECT_NE(mm::existing_server_record(), nullptr);
  EXPECT_EQ(mm::running_ctx_size(), std::nullopt);
}

}  // namespace

namespace {

TEST(PromptCacheWarmUp, TheRewriteStepFollowsWhateverTheChatStepGot) {
  zembra::log::Capture logs;
  {
    StubServer llama;
    // Replies are given in order: the chat request gets the 503 and the rewrite request the 200. A
    // warm-up that stopped at the first failure would send one request instead of two.
    llama.on_sequence("POST", "/v1/chat/completions",
                      {{.status = 503, .body = "loading"}, {.status = 200, .body = "{}"}});
    ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
    zembra::main::warm_prompt_cache();
    ASSERT_EQ(llama.count("/v1/chat/completions"), 2u);
    const auto requests = llama.requests();
    // The requests are told apart by their messages: the chat one has "hi" as its second message,
    // the rewrite one starts with the rewrite system prompt.
    EXPECT_EQ(json::parse(requests[0].body)["messages"][1], json({{"role", "user"}, {"content", "hi"}}));
    EXPECT_EQ(json::parse(requests[1].body)["messages"][0]["content"],
              std::string(zembra::orchestrator::REWRITE_SYSTEM_PROMPT));
  }
  EXPECT_TRUE(logs.contains("[chat] system prompt warm-up HTTP 503 Service Unavailable"));
  EXPECT_TRUE(logs.contains("[query_rewrite] prompt cache warmed in "));

  // Cleared so that the messages of the first half cannot satisfy the checks of the second.
  logs.clear();
  // Declared outside the block because the address is needed after the stub is destroyed. By then
  // nothing listens there, and both requests fail without getting a status.
  std::string url;
  {
    StubServer gone;
    url = gone.url();
  }
  ScopedEnv host("LLAMA_SERVER_HOST", url);
  zembra::main::warm_prompt_cache();
  // A failed connection is worded differently from an error status, and the rewrite step is again
  // tried after the chat step has failed.
  EXPECT_TRUE(logs.contains("[chat] system prompt warm-up failed: "));
  EXPECT_TRUE(logs.contains("[query_rewrite] warm-up failed: "));
}

}  // namespace
