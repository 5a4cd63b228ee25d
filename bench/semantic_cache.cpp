// Semantic-cache benchmark: a Chat question answered from the cache (the embedding request to our model
// server, which embeds with the in-process tiny model; the scan of the 200 newest entries with the match
// the oldest of them; the two message rows) against a whole generated turn of a question the cache does
// not hold, answered by the real llama-server with the tiny model, in the same run. Target: a hit takes
// under 10% of the generated turn. The last figure is that ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "db/database.h"
#include "intent_memory/intent_memory.h"
#include "orchestrator/orchestrator.h"
#include "platform/credential_store.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "query/semantic_cache.h"
#include "query/turn.h"
#include "support/model_server_fixture.h"
#include "smoke.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "util/blake3.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

template <class T>
T run_now(asio::awaitable<T> task) {
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

}  // namespace

int main() {
  bench::BenchFolder f;
  auto pool = bench::open_db(f);
  if (!pool) return 1;

  ::setenv("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").c_str(), 1);
  ::setenv("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").c_str(), 1);
  test::TempDir store;
  test::ModelServerProcess embed_server(store.path(), "http://127.0.0.1:1");
  ::setenv("OLLAMA_HOST", embed_server.base_url().c_str(), 1);
  test::TinyLlamaServer llama;
  if (!llama.wait_healthy()) {
    std::fprintf(stderr, "llama-server did not become healthy:\n%s\n", llama.log().c_str());
    return 1;
  }
  ::setenv("LLAMA_SERVER_URL", llama.url().c_str(), 1);

  // The cached question is the oldest of the 200 newest entries: every hit scans all of them.
  const std::string cached = "tell me a joke about penguins";
  // The model server's first embedding loads its model: on a small, busy machine that alone can take longer
  // than a chat turn's limit, which the measured hits keep.
  auto vec = intent_memory::embed_text_blocking(cached, {.limit = std::chrono::seconds(120)});
  if (!vec) {
    std::fprintf(stderr, "embedding failed: %s\n", vec.error().message.c_str());
    return 1;
  }
  std::mt19937 rng(29);
  {
    auto c = pool->acquire();
    (void)(*c)->exec("BEGIN");
    auto entry = [&](const std::string& text, const std::vector<float>& v, const char* at) {
      (void)(*c)->execute("INSERT INTO semantic_cache (query_hash, query_embedding, query_text, response, model_used, "
                          "created_at) VALUES (?1, ?2, ?3, 'A penguin walks into a bar.', 'm', ?4)",
                          {util::blake3_hex(text), intent_memory::embedding_to_json_text(v), text, at});
    };
    entry(cached, *vec, "2026-01-01 00:00:00");
    for (int i = 0; i < 199; ++i) entry("filler " + std::to_string(i), bench::random_unit(rng), "2026-02-01 00:00:00");
    (void)(*c)->exec("COMMIT");
  }

  auto& rt = platform::shared_runtime();
  query::pipeline::CacheTurn hit_turn{.query = cached, .session_id = "bench", .model_id = "m", .trace_id = "t",
                                      .started_at = std::chrono::steady_clock::now(), .clock = nullptr};
  auto one_hit = [&] {
    auto step = run_now(query::pipeline::semantic_cache_stage(*pool, hit_turn));
    if (!step.answered)
      std::fprintf(stderr, "expected a cache hit (%s)\n", step.failed ? step.failed->c_str() : step.embedding ? "miss" : "no embedding");
  };
  one_hit();  // the model server loads its embedder
  // Measured before any generated turn: each of those stores a newer entry, and 200 newer entries would
  // push the cached question out of the scanned window.
  const double hit = bench::median_ms(bench::sized(31, 1), one_hit);

  platform::RecordingEventSink window;
  query::TurnServices services;
  services.app.main_window = [&window] { return &window; };
  web_search::Settings closed;  // a generated turn may search the web: every provider at a closed port
  closed.brave_url = closed.ddg_lite_url = "http://127.0.0.1:1";
  closed.searxng_instances = {"http://127.0.0.1:1"};
  auto orch = orchestrator::new_orchestrator(std::nullopt, std::nullopt, closed);
  if (!orch) return 1;
  orch->sensor_root = f.root / "sys";  // no sensors: thermally safe
  services.orchestrator = orchestrator::make_shared_orchestrator(rt.executor(), std::move(*orch));
  services.pool = *pool;
  services.spell = std::make_shared<spell::SpellCorrectorSlot>(rt.executor());
  int n = 0;
  auto one_turn = [&] {
    // A new question each time: the cache never answers it.
    query::TurnRequest request{.text = "tell me a joke about the number " + std::to_string(++n), .session_id = "bench"};
    auto r = run_now(query::run_query_pipeline(services, request));
    if (!r) std::fprintf(stderr, "turn failed: %s\n", r.error().message.c_str());
  };
  one_turn();

  const double full = bench::median_ms(bench::sized(7, 1), one_turn);
  pool->close();
  std::printf("cache hit (embedding request, 200-entry scan, two rows): %.3f ms\n", hit);
  std::printf("generated turn (tiny llama-server): %.3f ms\n", full);
  std::printf("ratio (cache hit / generated turn): %.3f\n", hit / full);
  return 0;
}
