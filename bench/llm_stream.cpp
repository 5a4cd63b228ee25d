// What our streaming client adds on top of llama-server: time to the first answer piece and the rate at
// which pieces reach the event sink, against the same server read directly with plain libcurl.
// Runs the real bin/llama-server with the tiny generated model (build/test-fixtures/tiny-llama.gguf).
//
// Counters: ttft_ms (request start to first content piece), tok_per_s (pieces per second after the first),
// server_tok_per_s (the server's own timings.predicted_per_second, direct runs only).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tests/llm/test_app.h"
#include "llm/inference.h"
#include "llm/llama_api.h"
#include "platform/events.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "ratio.h"

namespace {
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr uint32_t kMaxTokens = 128;
const std::vector<json> kQuestion{{{"role", "user"}, {"content", "Tell me a long story about the sea."}}};

// Started on first use and stopped when the program ends (the object's destructor stops our child), also
// when it never became healthy.
zembra::test::TinyLlamaServer& server() {
  static zembra::test::TinyLlamaServer srv;
  static const bool healthy = [] {
    if (!srv.wait_healthy()) {
      std::fprintf(stderr, "llama-server did not become healthy:\n%s\n", srv.log().c_str());
      return false;
    }
    ::setenv("LLAMA_SERVER_URL", srv.url().c_str(), 1);
    return true;
  }();
  if (!healthy) {
    srv.stop();
    std::exit(1);  // runs the destructors of the statics
  }
  return srv;
}

struct Run {
  Clock::time_point start, first, last;
  size_t pieces = 0;
  double server_rate = 0;
};

// Records when each chat-token arrives.
class TimingSink : public zembra::platform::EventSink {
 public:
  Run* run = nullptr;
  void emit(std::string_view event, const json&) override {
    if (event != "chat-token") return;
    const auto now = Clock::now();
    if (run->pieces++ == 0) run->first = now;
    run->last = now;
  }
  void emit_all(std::string_view, const json&) override {}
};

void report(benchmark::State& state, const std::vector<Run>& runs) {
  double ttft = 0, rate = 0, server_rate = 0;
  for (const auto& r : runs) {
    ttft += std::chrono::duration<double, std::milli>(r.first - r.start).count();
    const double span = std::chrono::duration<double>(r.last - r.first).count();
    if (r.pieces > 1 && span > 0) rate += (r.pieces - 1) / span;
    server_rate += r.server_rate;
  }
  const double n = static_cast<double>(runs.size());
  state.counters["ttft_ms"] = ttft / n;
  state.counters["tok_per_s"] = rate / n;
  state.counters["pieces"] = runs.empty() ? 0 : static_cast<double>(runs.back().pieces);
  if (server_rate > 0) state.counters["server_tok_per_s"] = server_rate / n;
}

// Direct: libcurl streaming POST with the same body, pieces found by a plain line scan.
size_t on_direct_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ctx = static_cast<std::pair<Run*, std::string>*>(user);
  auto& [run, buf] = *ctx;
  buf.append(data, size * count);
  size_t start = 0;
  for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string_view line(buf.data() + start, nl - start);
    if (!line.starts_with("data: {")) continue;
    const auto doc = json::parse(line.substr(6), nullptr, false);
    if (doc.is_discarded()) continue;
    const auto& choices = doc.value("choices", json::array());
    if (!choices.empty() && choices[0].contains("delta") && choices[0]["delta"].contains("content") &&
        choices[0]["delta"]["content"].is_string() &&
        !choices[0]["delta"]["content"].get<std::string>().empty()) {
      const auto now = Clock::now();
      if (run->pieces++ == 0) run->first = now;
      run->last = now;
    }
    if (doc.contains("timings")) run->server_rate = doc["timings"].value("predicted_per_second", 0.0);
  }
  buf.erase(0, start);
  return size * count;
}

bool direct_run(Run& run) {
  static const std::string url = zembra::llm::llama_api::chat_completions_url(server().url());
  static const std::string body =
      zembra::llm::llama_api::stream_request_body("You are a storyteller.", kQuestion, 0.0, kMaxTokens)
          .dump();
  std::pair<Run*, std::string> ctx{&run, {}};
  CURL* e = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_direct_bytes);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
  run.start = Clock::now();
  const CURLcode rc = curl_easy_perform(e);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return rc == CURLE_OK && run.pieces > 0;
}

bool client_run(Run& run) {
  server();
  TimingSink sink;
  sink.run = &run;
  const auto app = zembra::test::test_app(&sink);
  run.start = Clock::now();
  auto answer = zembra::llm::inference::stream_local_completion(app, "bench", "You are a storyteller.",
                                                                kQuestion, 0.0, kMaxTokens);
  return answer && run.pieces > 0;
}

void BM_Direct(benchmark::State& state) {
  std::vector<Run> runs;
  for (auto _ : state) {
    Run run;
    if (!direct_run(run)) return state.SkipWithError("direct request failed");
    runs.push_back(run);
  }
  report(state, runs);
}

void BM_Client(benchmark::State& state) {
  std::vector<Run> runs;
  for (auto _ : state) {
    Run run;
    if (!client_run(run)) return state.SkipWithError("client request failed");
    runs.push_back(run);
  }
  report(state, runs);
}

// Pairs of one direct and one client request, back to back, so both see the same machine load:
// ttft_added_ms = client minus direct time to the first piece; rate_vs_server = the client's piece delivery
// rate over the server's own generation rate (timings.predicted_per_second) in the paired direct request.
void BM_Paired(benchmark::State& state) {
  double added = 0, ratio = 0;
  size_t n = 0;
  for (auto _ : state) {
    Run direct, client;
    if (!direct_run(direct) || !client_run(client)) return state.SkipWithError("request failed");
    added += std::chrono::duration<double, std::milli>(client.first - client.start).count() -
             std::chrono::duration<double, std::milli>(direct.first - direct.start).count();
    const double span = std::chrono::duration<double>(client.last - client.first).count();
    if (direct.server_rate > 0 && span > 0) ratio += ((client.pieces - 1) / span) / direct.server_rate;
    ++n;
  }
  state.counters["ttft_added_ms"] = added / static_cast<double>(n);
  state.counters["rate_vs_server"] = ratio / static_cast<double>(n);
}

// The warm-up run fills the server's prompt cache, as the program's own warm-up does.
BENCHMARK(BM_Direct)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0.2)
    ->Repetitions(zembra::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Client)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(0.2)
    ->Repetitions(zembra::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Paired)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(zembra::bench::sized(20, 1))
    ->Repetitions(zembra::bench::sized(5, 1))
    ->ReportAggregatesOnly(true);

}  // namespace

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_Client", "BM_Direct", "our streaming client vs plain libcurl, whole answer"});
