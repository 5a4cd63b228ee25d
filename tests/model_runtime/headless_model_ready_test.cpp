// The real program on a fresh home folder with no model server configured: it starts our model server,
// pulls the required models from a stand-in registry, launches llama-server on the active model and
// tells the UI that the model is ready and the runtime READY. The model server and llama-server listen on
// loopback ports of this test's own, named through OLLAMA_HOST and LLAMA_SERVER_URL.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/model_server_fixture.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
namespace http = zembra::platform::http;
using namespace std::chrono_literals;
using zembra::test::EventStream;
using zembra::test::Program;
using zembra::test::ProgramOptions;
using zembra::test::StandInRegistry;

namespace {

bool answers(const std::string& url) {
  http::Request req;
  req.url = url;
  req.timeout = 2s;
  auto r = http::send(req);
  return r && r->ok();
}

// The tail of the program's logs (its daily log files, the backend's log, crash reports), for failures.
std::string program_logs(const fs::path& home) {
  std::string all;
  std::error_code ec;
  for (auto& f : fs::recursive_directory_iterator(home, ec)) {
    const std::string text = f.path().string();
    if (!f.is_regular_file() || (text.find("/logs/") == std::string::npos &&
                                 f.path().extension() != ".log" &&
                                 !f.path().filename().string().starts_with("crash-")))
      continue;
    all += text + ":\n" + zembra::test::read_file(f.path()) + "\n";
  }
  return all.size() > 30000 ? all.substr(all.size() - 30000) : all;
}

}  // namespace

TEST(HeadlessModelRuntime, FreshHomePullsTheModelsAndReachesReady) {
  // The registry serves the tiny generated model under every name the program needs.
  StandInRegistry registry;
  const std::string weights = zembra::test::tiny_gguf();
  const auto layer = StandInRegistry::layer(weights, "application/vnd.ollama.image.model");
  registry.publish("qwen2.5", "3b", {layer});
  registry.publish("nomic-embed-text", "latest", {layer});
  // No pull gets past its manifest until the test's event stream is attached, so no progress is missed.
  registry.hold();

  zembra::test::TempDir home;
  // The embedding model files the start-up check looks for in the user's model folder.
  const fs::path onnx_models = home / ".zembra/models";
  fs::create_directories(onnx_models);
  for (const auto& f : fs::directory_iterator(zembra::test::build_dir() / "test-fixtures" / "embed"))
    fs::copy(f.path(), onnx_models / f.path().filename(), fs::copy_options::recursive);

  ProgramOptions options;
  options.home = home.path();
  options.env = {{"ZEMBRA_MODEL_REGISTRY", registry.base_url()}};
  // The user's own model folders under the home folder.
  options.unset_env = {"ZEMBRA_MODEL_DIR", "ZEMBRA_MODEL_STORE"};
  std::optional<Program> p(std::in_place, options);
  const std::string llama_health = "http://127.0.0.1:" + std::to_string(p->ports.llama_server) + "/health";
  const std::string model_server = "http://127.0.0.1:" + std::to_string(p->ports.model_server) + "/api/version";
  auto [base, token] = p->ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  EventStream stream(base, token);
  ASSERT_TRUE(stream.wait_connected(30s)) << "the event stream did not attach";
  registry.release();

  // Our model server comes up on OLLAMA_HOST's address and the first-boot check pulls into ~/.ollama.
  using Event = EventStream::Event;
  auto model_ready = [](const Event& e) {
    return e.name == "model-ready" && e.data == nlohmann::json{{"model", "qwen2.5:3b"}};
  };
  auto status_ready = [](const Event& e) { return e.name == "system-status" && e.data == "READY"; };
  const bool got_model_ready = stream.wait_for(model_ready, 180s).has_value();
  const bool got_status_ready = got_model_ready && stream.wait_for(status_ready, 90s).has_value();
  std::string seen;
  for (const auto& e : stream.events()) seen += e.name + " " + e.data.dump() + "\n";
  ASSERT_TRUE(got_model_ready) << "events so far:\n" << seen << program_logs(home.path());
  ASSERT_TRUE(got_status_ready) << "events so far:\n" << seen << program_logs(home.path());

  // model-loading came first; the required models were pulled with progress events.
  const auto events = stream.events();
  auto index_of = [&](auto pred) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (pred(events[i])) return static_cast<long>(i);
    return -1L;
  };
  const long loading = index_of([](const Event& e) { return e.name == "model-loading"; });
  ASSERT_GE(loading, 0) << seen;
  EXPECT_LT(loading, index_of(model_ready)) << seen;
  EXPECT_GE(index_of([](const Event& e) { return e.name == "model-download-progress"; }), 0)
      << seen << program_logs(home.path());
  EXPECT_EQ(index_of([](const Event& e) { return e.name == "system-error"; }), -1) << seen;

  // The weights landed in the user's own model store, where the blob fallback looks for them.
  const std::string digest = zembra::test::sha256_digest(weights);
  EXPECT_TRUE(fs::exists(home / (".ollama/models/blobs/sha256-" + digest.substr(7)))) << digest;
  EXPECT_TRUE(answers(llama_health));

  // A normal end stops both servers the program started.
  const auto started = std::chrono::steady_clock::now();
  auto exit = p->child->stop(std::chrono::seconds(15) * zembra::test::kSanitizerSlowdown);
  EXPECT_EQ(exit.code, std::optional<int>(0)) << "signal " << exit.signal.value_or(0) << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
      << " ms; log:\n" << program_logs(home.path());
  p->child.reset();
  p.reset();
  bool still_up = true;
  for (int i = 0; i < 50 && still_up; ++i) {
    still_up = answers(llama_health) || answers(model_server);
    if (still_up) std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(still_up) << "a server the program started outlived it";
}
