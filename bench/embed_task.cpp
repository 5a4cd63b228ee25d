// The document-embedding task: chunks per second of one EMBED_DOCUMENT task of 2,000 chunks (real ONNX
// Runtime, the tiny generated sentence model, a real encrypted database with sqlite-vec; both embedding
// servers unreachable, as on a machine without them) against onnx_embed::embed called in a loop on the same
// texts, in the same run. Target: the task at least 0.8 of the direct rate. The last figure is the ratio.
#include <stdlib.h>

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

  std::vector<std::string> texts;
  (void)pool.execute("INSERT INTO documents (source_path, filename) VALUES ('/bench/doc.txt', 'doc.txt')");
  {
    auto conn = pool.acquire();
    (void)(*conn)->exec("BEGIN");
    for (int i = 0; i < kChunks; ++i) {
      texts.push_back("Paragraph " + std::to_string(i) +
                      " of the quarterly report: revenue, invoices and the budget for the next period.");
      (void)(*conn)->execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (1, ?1, ?2)",
                             {texts.back(), i});
    }
    (void)(*conn)->exec("COMMIT");
  }
  if (!run_now(onnx_embed::embed("warm up"))) {
    std::fprintf(stderr, "the embedder cannot load the test model\n");
    return 1;
  }

  auto t0 = Clock::now();
  for (const auto& t : texts) {
    auto v = run_now(onnx_embed::embed(t));
    if (!v) {
      std::fprintf(stderr, "embed failed: %s\n", v.error().message.c_str());
      return 1;
    }
  }
  const double direct = kChunks / seconds_since(t0);

  agent::TaskQueueContext ctx;
  ctx.pool = pool;
  ctx.print = [](const std::string&) {};
  agent::ClaimedTask task{"bench", "EMBED_DOCUMENT", "1", 0, 10, 0};
  (void)pool.execute("INSERT INTO task_queue (id, task_type, payload) VALUES ('bench', 'EMBED_DOCUMENT', '1')");
  t0 = Clock::now();
  auto outcome = run_now(agent::execute_task(ctx, task, std::make_shared<platform::http::CancelToken>()));
  const double task_rate = kChunks / seconds_since(t0);
  if (!outcome) {
    std::fprintf(stderr, "task failed: %s\n", outcome.error().c_str());
    return 1;
  }
  const auto stored = (*pool.query_value("SELECT COUNT(*) FROM vec_embeddings"))->as_int();

  std::printf("%s\n", outcome->c_str());
  std::printf("vectors stored: %lld\n", static_cast<long long>(stored));
  std::printf("onnx_embed::embed loop: %.1f chunks/s\n", direct);
  std::printf("EMBED_DOCUMENT task:    %.1f chunks/s\n", task_rate);
  std::printf("ratio task/direct (target >= 0.8): %.3f\n", task_rate / direct);
  pool.close();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
