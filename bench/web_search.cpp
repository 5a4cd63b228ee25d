// Web search benchmark, side by side in one run:
// (a) the keyless fan-out when only the slowest stand-in (300 ms) has hits and ten answer empty at 200 ms,
//     against one direct request to that stand-in through platform::http. Target: fan-out / direct <= 1.10.
// (b) the cached search on a real SQLCipher database: a hit against a miss (zero-delay stand-ins, snippets
//     long enough that nothing is crawled), with the bare SELECT of the lookup beside them.
//     Target: hit / miss <= 0.10. A hit's time beyond the bare SELECT is mostly thread hand-offs (this
//     program's own trip into the runtime and back included), not work.
// The last lines are the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "bench_folder.h"
#include "ratio.h"
#include "db/database.h"
#include "orchestrator/cached_search.h"
#include "platform/credential_store.h"
#include "platform/http.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "util/blake3.h"

using namespace zembra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string searx_body(int n) {
  nlohmann::json results = nlohmann::json::array();
  for (int i = 0; i < n; ++i)
    results.push_back({{"title", "t" + std::to_string(i)}, {"url", "https://x.test/" + std::to_string(i)},
                       {"content", std::string(450, 'c')}});
  return nlohmann::json{{"results", results}}.dump();
}

// Eleven stand-ins: the default instance slowest with hits, nine instances and the Lite page empty.
struct FanOut {
  std::vector<std::unique_ptr<test::StubServer>> searx;
  test::StubServer ddg;
  web_search::Settings settings;
  FanOut() {
    for (int i = 0; i < 10; ++i) {
      searx.push_back(std::make_unique<test::StubServer>());
      if (i == 0) searx[i]->on("GET", "/search", {.body = searx_body(5), .delay = 300ms});
      else searx[i]->on("GET", "/search", {.body = R"({"results":[]})", .delay = 200ms});
      settings.searxng_instances.push_back(searx[i]->url());
    }
    ddg.on("POST", "/lite/", {.body = "<p>none</p>", .content_type = "text/html", .delay = 200ms});
    settings.ddg_lite_url = ddg.url();
    settings.brave_url = ddg.url();
  }
};

FanOut& fan_out() {
  static FanOut f;
  return f;
}

double direct_ms() {
  platform::http::Request req;
  req.url = fan_out().searx[0]->url() + "/search?q=bench&format=json&categories=general";
  req.timeout = 5s;
  const auto t = Clock::now();
  auto r = platform::http::send(req);
  if (!r || r->status != 200) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double fan_out_ms() {
  auto client = web_search::new_client(std::nullopt, fan_out().settings);
  const auto t = Clock::now();
  auto r = test::run_task(web_search::search(client, "bench"));
  if (!r || r->size() != 5) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void BM_DirectSlowest(benchmark::State& state) {
  for (auto _ : state)
    if (direct_ms() < 0) return state.SkipWithError("direct request failed");
}

void BM_FanOut(benchmark::State& state) {
  for (auto _ : state)
    if (fan_out_ms() < 0) return state.SkipWithError("fan-out failed");
}

// Pairs back to back, so both see the same machine load.
void BM_FanOutVsDirect(benchmark::State& state) {
  double direct = 0, fan = 0;
  for (auto _ : state) {
    const double d = direct_ms(), f = fan_out_ms();
    if (d < 0 || f < 0) return state.SkipWithError("request failed");
    direct += d;
    fan += f;
  }
  state.counters["fanout_over_direct"] = fan / direct;
}

// ------------------------------------------------------------------------------------------ cache

struct Cache {
  fs::path root;
  db::DbPool pool;
  test::StubServer searx;
  platform::ManualClock clock;
  orchestrator::OrchestratorHandle orch;
  int n = 0;

  Cache() {
    char tmpl[] = "/var/tmp/zembra-bench-web-XXXXXX";
    root = ::mkdtemp(tmpl);
    platform::set_credential_store(platform::make_in_memory_credential_store());
    db::AppFolders folders;
    folders.app_data_dir = root / "app";
    folders.local_app_data_dir = folders.app_data_dir;
    folders.resource_dir = root / "res";
    auto p = bench::open_db(folders);
    if (!p) std::exit(1);
    pool = *p;
    searx.on("GET", "/search", {.body = searx_body(5)});
    web_search::Settings s;
    s.searxng_instances = {searx.url()};
    s.ddg_lite_url = searx.url();  // answers 404: an error, never a winner
    s.brave_url = searx.url();
    s.clock = &clock;
    orch = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(),
                                                  orchestrator::new_orchestrator(std::nullopt, std::nullopt, s).value());
    // The row every hit reads.
    clock.advance(12s);
    (void)test::run_task(orchestrator::cached_web_search(orch, "cached query", pool));
  }
  ~Cache() {
    pool.close();
    fs::remove_all(root);
  }
  double hit_ms() {
    const auto t = Clock::now();
    auto r = test::run_task(orchestrator::cached_web_search(orch, "cached query", pool));
    if (!r) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  double miss_ms() {
    clock.advance(12s);
    const std::string q = "miss " + std::to_string(++n);
    const auto t = Clock::now();
    auto r = test::run_task(orchestrator::cached_web_search(orch, q, pool));
    if (!r) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
  double select_ms() {
    const std::string hash = util::blake3_hex("cached query");
    const auto t = Clock::now();
    auto v = pool.query_value(
        "SELECT results_json FROM web_search_cache WHERE query_hash = ?1 AND expires_at > CURRENT_TIMESTAMP "
        "AND length(results_json) > 4",
        {hash});
    if (!v || !*v) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
};

Cache& cache() {
  static Cache c;
  return c;
}

void BM_BareSelect(benchmark::State& state) {
  cache();  // the database and the cached row are made before timing
  for (auto _ : state)
    if (cache().select_ms() < 0) return state.SkipWithError("select failed");
}

void BM_CacheHit(benchmark::State& state) {
  for (auto _ : state)
    if (cache().hit_ms() < 0) return state.SkipWithError("hit failed");
}

void BM_CacheMiss(benchmark::State& state) {
  for (auto _ : state)
    if (cache().miss_ms() < 0) return state.SkipWithError("miss failed");
}

void BM_HitVsMiss(benchmark::State& state) {
  double hit = 0, miss = 0;
  for (auto _ : state) {
    const double h = cache().hit_ms(), m = cache().miss_ms();
    if (h < 0 || m < 0) return state.SkipWithError("search failed");
    hit += h;
    miss += m;
  }
  state.counters["hit_over_miss"] = hit / miss;
}

BENCHMARK(BM_DirectSlowest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(10, 1));
BENCHMARK(BM_FanOut)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(10, 1));
BENCHMARK(BM_FanOutVsDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(10, 1));
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(bench::sized(50, 2));
BENCHMARK(BM_HitVsMiss)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(bench::sized(50, 2));

}  // namespace

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_FanOut", "BM_DirectSlowest", "keyless fan-out vs one direct request"},
                              {"BM_CacheHit", "BM_BareSelect", "cached search hit vs the bare SELECT"},
                              {"BM_CacheHit", "BM_CacheMiss", "cached search hit vs a miss"});
