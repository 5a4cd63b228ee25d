// The document-embedding task: chunks per second of one EMBED_DOCUMENT task of 2,000 chunks (real ONNX
// Runtime, the tiny generated sentence model, a real encrypted database with sqlite-vec; both embedding
// servers unreachable, as on a machine without them) against onnx_embed::embed called in a loop on the same
// texts, in the same run. Target: the task at least 0.8 of the direct rate. Each side is measured three
// times, in turns, on a document of its own, and the best of each is compared: one round lasts about a
// second, and whatever else the machine does in that second would decide a single one. The last figure is
// the ratio.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/execute.h"
#include "db/database.h"
#include "embed/onnx_embed.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "smoke.h"

namespace fs = std::filesystem;
using namespace zembra;
using Clock = std::chrono::steady_clock;

namespace {

const int kChunks = bench::sized(2000, 20);

template <class T>
T run_now(asio::awaitable<T> task) {
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  const fs::path exe = platform::paths::exe_dir();
  ::setenv("ORT_DYLIB_PATH", (exe / "libonnxruntime.so.1").c_str(), 1);
  ::setenv("ZEMBRA_MODEL_DIR", (exe / "test-fixtures/embed").c_str(), 1);
  // Ports 1 and 2 of the loopback address: closed, so each server is asked once and then left alone.
  ::setenv("OLLAMA_HOST", "http://127.0.0.1:1", 1);
  ::setenv("LLAMA_SERVER_HOST", "http://127.0.0.1:2", 1);
  onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});

  char tmpl[] = "/var/tmp/zembra-bench-embed-task-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  platform::set_credential_store(platform::make_in_memory_credential_store());
  db::AppFolders folders{root / "app", root / "app", root / "res"};
  auto opened = db::init_db(folders);
  if (!opened) {
    std::fprintf(stderr, "open failed: %s\n", opened.error().message.c_str());
    return 1;
  }
  db::DbPool pool = *opened;

  const int rounds = bench::sized(3, 1);
  std::vector<std::string> texts;
  for (int i = 0; i < kChunks; ++i)
    texts.push_back("Paragraph " + std::to_string(i) +
                    " of the quarterly report: revenue, invoices and the budget for the next period.");
  for (int d = 1; d <= rounds; ++d) {
    (void)pool.execute("INSERT INTO documents (id, source_path, filename) VALUES (?1, ?2, 'doc.txt')",
                       {d, "/bench/doc" + std::to_string(d) + ".txt"});
    auto conn = pool.acquire();
    (void)(*conn)->exec("BEGIN");
    for (int i = 0; i < kChunks; ++i)
      (void)(*conn)->execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)",
                             {d, texts[static_cast<std::size_t>(i)], i});
    (void)(*conn)->exec("COMMIT");
  }
  if (!run_now(onnx_embed::embed("warm up"))) {
    std::fprintf(stderr, "the embedder cannot load the test model\n");
    return 1;
  }

  agent::TaskQueueContext ctx;
  ctx.pool = pool;
  ctx.print = [](const std::string&) {};
  double direct = 0, task_rate = 0;
  for (int d = 1; d <= rounds; ++d) {
    auto t0 = Clock::now();
    for (const auto& t : texts) {
      auto v = run_now(onnx_embed::embed(t));
      if (!v) {
        std::fprintf(stderr, "embed failed: %s\n", v.error().message.c_str());
        return 1;
      }
    }
    const double round_direct = kChunks / seconds_since(t0);

    const std::string id = "bench-" + std::to_string(d);
    agent::ClaimedTask task{id, "EMBED_DOCUMENT", std::to_string(d), 0, 10, 0};
    (void)pool.execute("INSERT INTO task_queue (id, task_type, payload) VALUES (?1, 'EMBED_DOCUMENT', ?2)",
                       {id, std::to_string(d)});
    t0 = Clock::now();
    auto outcome = run_now(agent::execute_task(ctx, task, std::make_shared<platform::http::CancelToken>()));
    const double round_task = kChunks / seconds_since(t0);
    if (!outcome) {
      std::fprintf(stderr, "task failed: %s\n", outcome.error().c_str());
      return 1;
    }
    std::printf("round %d: %s; direct %.1f chunks/s, task %.1f chunks/s\n", d, outcome->c_str(), round_direct,
                round_task);
    direct = std::max(direct, round_direct);
    task_rate = std::max(task_rate, round_task);
  }
  const auto stored = (*pool.query_value("SELECT COUNT(*) FROM vec_embeddings"))->as_int();

  std::printf("vectors stored: %lld\n", static_cast<long long>(stored));
  std::printf("onnx_embed::embed loop: %.1f chunks/s (best of %d)\n", direct, rounds);
  std::printf("EMBED_DOCUMENT task:    %.1f chunks/s (best of %d)\n", task_rate, rounds);
  std::printf("ratio task/direct (target >= 0.8): %.3f\n", task_rate / direct);
  pool.close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
