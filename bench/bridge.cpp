// Bridge round trip of a trivial command over loopback (target: p50 under 1 ms) against a bare loopback
// HTTP round trip of the same request to a plain cpp-httplib server that answers the same text, and asset
// serving throughput from the embedded bundle (per-request brotli decompression included).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ui_host/app_config.h"
#include "ui_host/bridge.h"
#include "ratio.h"

namespace {

using nlohmann::json;
namespace ui = zembra::ui_host;

struct Served {
  zembra::app_config::Context context;
  std::unique_ptr<ui::Bridge> bridge;
  Served() : context(std::move(*zembra::app_config::generated_context())) {
    bridge = std::make_unique<ui::Bridge>(
        *context.assets, context.acl, ui::PlatformServices{},
        [](std::string, ui::CallPayload payload, ui::TextReply reply) {
          reply(json("Hello, " + payload.json.value("name", std::string()) + "! You are running ZEMBRA AI.").dump());
        },
        ui::new_bridge_token());
    (void)bridge->start(0);
  }
};

Served& served() {
  static Served s;
  return s;
}

// The baseline: the same POST answered by a bare cpp-httplib server with the reply's text.
struct BareServer {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  BareServer() {
    svr.Post("/ipc/greet", [](const httplib::Request& req, httplib::Response& res) {
      const auto args = json::parse(req.body, nullptr, false);
      const std::string name = args.is_object() ? args.value("name", std::string()) : std::string();
      res.set_content(json("Hello, " + name + "! You are running ZEMBRA AI.").dump(), "application/json");
    });
    // As the bridge does: the server writes the headers and the body separately, and with Nagle on the
    // body waits for the client's delayed ACK (about 25 ms a round trip on loopback).
    svr.set_tcp_nodelay(true);
    // And as the bridge does, one connection serves the whole run (the default closes it every 5 requests).
    svr.set_keep_alive_max_count(1000);
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    svr.stop();
    thread.join();
  }
};

void round_trips(benchmark::State& state, int port, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);  // as browsers do
  std::vector<double> micros;
  micros.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = client.Post("/ipc/greet", headers, R"({"name":"Ada"})", "application/json");
    auto t1 = std::chrono::steady_clock::now();
    if (!res || res->status != 200) {
      state.SkipWithError("round trip failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  if (!micros.empty()) {
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  }
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  auto& s = served();
  round_trips(state, s.bridge->port(), {{"X-Zembra-Bridge", s.bridge->token()}});
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

void BM_BareHttpRoundTrip(benchmark::State& state) {
  static BareServer bare;
  round_trips(state, bare.port, {});
}
BENCHMARK(BM_BareHttpRoundTrip)->UseRealTime();

void BM_AssetThroughput(benchmark::State& state) {
  auto& s = served();
  httplib::Client client("127.0.0.1", s.bridge->port());
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  std::vector<std::string> keys;
  for (const auto& [key, stored] : s.context.assets->iterate()) keys.emplace_back(key);
  std::size_t bytes = 0, i = 0;
  for (auto _ : state) {
    auto res = client.Get(keys[i++ % keys.size()].c_str());
    if (!res || res->status != 200) {
      state.SkipWithError("asset request failed");
      break;
    }
    bytes += res->body.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AssetThroughput)->UseRealTime();

void BM_AssetDecompress(benchmark::State& state) {
  auto& s = served();
  std::string largest;
  std::size_t largest_size = 0;
  for (const auto& [key, stored] : s.context.assets->iterate()) {
    if (stored.size() > largest_size) largest_size = stored.size(), largest = std::string(key);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto body = s.context.assets->get(largest);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(largest);
}
BENCHMARK(BM_AssetDecompress);

}  // namespace

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_BridgeRoundTrip", "BM_BareHttpRoundTrip", "bridge vs bare loopback HTTP round trip"});
