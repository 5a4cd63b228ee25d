// Our share of a chat turn's time to the first answer token: every step before the model request (session
// row, guards, spell slot, canned check, thermal check, history, routing, model choice, trace and first
// hop, the grounding stages that exist, prompt assembly) on a vault of 100,000 generated chunks, against
// the tiny llama-server's own time to first token for the same prompt, measured in the same run.
// Target: ours under 5% of the server's TTFT.
//
// Runs the real bin/llama-server with the tiny generated model (build/test-fixtures/tiny-llama.gguf).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "db/database.h"
#include "llm/llama_api.h"
#include "orchestrator/orchestrator.h"
#include "platform/credential_store.h"
#include "platform/events.h"
#include "platform/http.h"
#include "platform/runtime.h"
#include "query/turn.h"
#include "smoke.h"
#include "support/tiny_llama_server.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

const int kChunks = bench::sized(100'000, 500);
constexpr int kChunksPerDocument = 50;
const int kRuns = bench::sized(15, 1);
constexpr const char* kQuestion = "What does the quarterly report say about revenue growth in the northern region?";

// 2,000 documents of 50 chunks, each chunk about 60 words drawn from a business vocabulary.
bool fill_vault(const db::DbPool& pool) {
  static const char* words[] = {"revenue", "growth", "region", "northern", "quarter", "report", "margin", "cost",
                                "customer", "contract", "invoice", "supplier", "delivery", "forecast", "budget",
                                "team", "project", "risk", "audit", "policy", "market", "price", "sales", "office"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, std::size(words) - 1);
  auto conn = pool.acquire();
  if (!conn || !conn->connection().exec("BEGIN")) return false;
  auto doc = conn->connection().prepare("INSERT INTO documents (source_path, filename, hash_blake3) VALUES (?1, ?2, ?3)");
  auto chunk = conn->connection().prepare("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)");
  if (!doc || !chunk) return false;
  for (int d = 0; d < kChunks / kChunksPerDocument; ++d) {
    doc->bind(1, fmt::format("/vault/docs/report-{:04}.pdf", d));
    doc->bind(2, fmt::format("report-{:04}.pdf", d));
    doc->bind(3, fmt::format("{:064x}", d));
    if (!doc->run()) return false;
    doc->reset();
    const auto doc_id = conn->connection().last_insert_rowid();
    for (int c = 0; c < kChunksPerDocument; ++c) {
      std::string text;
      for (int w = 0; w < 60; ++w) (text += words[pick(rng)]) += ' ';
      chunk->bind(1, doc_id);
      chunk->bind(2, text);
      chunk->bind(3, c);
      if (!chunk->run()) return false;
      chunk->reset();
    }
  }
  return static_cast<bool>(conn->connection().exec("COMMIT"));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds from sending the streamed request to the first content piece.
double server_ttft_ms(const std::string& base, const std::string& body) {
  platform::http::Request req;
  req.method = "POST";
  req.url = llm::llama_api::chat_completions_url(base);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body;
  req.timeout = std::chrono::seconds(120);
  const auto start = Clock::now();
  Clock::time_point first{};
  auto r = platform::http::send_streaming(
      req, [](const platform::http::Response&) { return true; },
      [&](std::string_view chunk) {
        if (chunk.find("\"content\":\"") == std::string_view::npos) return true;
        first = Clock::now();
        return false;  // the first piece is all we time
      });
  if (first == Clock::time_point{}) {
    std::fprintf(stderr, "no answer piece from llama-server: %s\n", r ? "empty stream" : r.error().message.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(first - start).count();
}

}  // namespace

int main() {
  test::TinyLlamaServer server;
  if (!server.wait_healthy()) {
    std::fprintf(stderr, "llama-server did not become healthy:\n%s\n", server.log().c_str());
    return 1;
  }
  ::setenv("LLAMA_SERVER_URL", server.url().c_str(), 1);
  ::setenv("LLAMA_SERVER_HOST", server.url().c_str(), 1);
  // No embedding server: the intent-memory vote finds none at once (a closed loopback port).
  ::setenv("OLLAMA_HOST", fmt::format("http://127.0.0.1:{}", test::free_loopback_port()).c_str(), 1);

  bench::BenchFolder folder;
  auto pool = db::init_db(folder.folders);
  if (!pool) {
    std::fprintf(stderr, "database: %s\n", pool.error().message.c_str());
    return 1;
  }
  const auto fill_start = Clock::now();
  if (!fill_vault(*pool)) return 1;
  std::printf("vault: %d chunks in %.1f s\n", kChunks,
              std::chrono::duration<double>(Clock::now() - fill_start).count());

  auto& rt = platform::shared_runtime();
  // Web search providers at a closed loopback port: the benchmark never reaches outside the machine.
  web_search::Settings search;
  search.brave_url = search.ddg_lite_url = "http://127.0.0.1:1";
  search.searxng_instances = {"http://127.0.0.1:1"};
  auto o = orchestrator::new_orchestrator(std::nullopt, std::nullopt, search);
  if (!o) return 1;
  platform::RecordingEventSink window;
  query::TurnServices services;
  services.app.main_window = [&window] { return &window; };
  services.orchestrator = orchestrator::make_shared_orchestrator(rt.executor(), std::move(*o));
  services.pool = *pool;
  services.spell = std::make_shared<spell::SpellCorrectorSlot>(rt.executor());

  std::vector<double> ours, theirs;
  std::string body;
  for (int i = 0; i < kRuns + 1; ++i) {
    // A new question each run, as a user asks: the server's prompt cache keeps only the shared beginning.
    query::ChatTurn turn(services, {.text = fmt::format("{} ({})", kQuestion, i), .session_id = "bench"});
    std::promise<query::StageOutcome> done;
    auto f = done.get_future();
    const auto start = Clock::now();
    rt.spawn([&]() -> asio::awaitable<void> {
      auto steps = query::prepare_generation(turn);
      done.set_value(co_await std::move(steps));
    });
    const auto outcome = f.get();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (outcome.step != query::StageStep::Continue) {
      std::fprintf(stderr, "the turn ended before generation: %s\n", outcome.text.c_str());
      return 1;
    }
    body = llm::llama_api::stream_request_body(turn.system_prompt, turn.messages, turn.temperature, 512).dump();
    const double ttft = server_ttft_ms(server.url(), body);
    if (i == 0) continue;  // warm-up: the server's first prompt fills its cache
    ours.push_back(ms);
    theirs.push_back(ttft);
  }
  const double ours_ms = median(ours), ttft_ms = median(theirs);
  std::printf("before the model request (median of %d): %.3f ms\n", kRuns, ours_ms);
  std::printf("llama-server time to first token, same prompt (median of %d): %.3f ms\n", kRuns, ttft_ms);
  std::printf("ratio (our work before the request / server TTFT, target < 0.05): %.4f\n", ours_ms / ttft_ms);
  pool->close();
  return 0;
}
