#include "agent/execute.h"

#include <atomic>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/plan.h"
#include "agent/tasks.h"
#include "agent/tool_tasks.h"
#include "config/endpoints.h"
#include "db/connection.h"
#include "embed/onnx_embed.h"
#include "ivf/index_cache.h"
#include "ivf/ivf.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "pq/pq.h"
#include "records/json_writer.h"
#include "records/row.h"

namespace zembra::agent {
namespace {

using namespace asio::experimental::awaitable_operators;

namespace http = platform::http;
constexpr std::string_view kLog = "agent";

// A signed 64-bit decimal integer, optionally signed, nothing else around it.
std::optional<std::int64_t> parse_doc_id(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() != '-' && (digits.front() < '0' || digits.front() > '9'))) return std::nullopt;
  if (digits.front() == '-' && s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

void task_progress_event(const TaskQueueContext& ctx, const ClaimedTask& task, std::int64_t step) {
  nlohmann::json event;
  event["taskId"] = task.id;
  event["step"] = step;
  event["maxSteps"] = task.max_steps;
  ctx.emit("task-progress", event);
}

void progress(const TaskQueueContext& ctx, const ClaimedTask& task, const nlohmann::json& record, std::int64_t step) {
  save_task_progress(ctx.pool, task.id, record.dump(), step);
  task_progress_event(ctx, task, step);
}

// One WARN per process and server when it sends vectors of another length than the stored ones.
void warn_wrong_length(bool model_server, const std::string& base, std::size_t length) {
  static std::atomic<bool> warned_model_server{false}, warned_llama_server{false};
  auto& flag = model_server ? warned_model_server : warned_llama_server;
  if (flag.exchange(true)) return;
  log::warn(kLog,
            "[AGENT] {} at {} answers embeddings of {} numbers, not {}: it is not used for document embeddings, "
            "the in-process embedder answers instead",
            model_server ? "The model server" : "llama-server", base, length, kEmbedDimensions);
}

// A chunk's vector, embedded and waiting to be stored.
struct Embedded {
  std::int64_t chunk_id = 0;
  std::vector<float> vec;
};

// Each chunk's vector replaces its earlier one; while a codebook is stored, the vector's code goes with it
// (and its cell while centroids are stored), in the same transaction, under the index's write lock: a
// training that commits a new codebook either sees these chunks (and codes them again) or is seen by them.
// The task's progress row as it stands once a batch is stored.
struct ProgressRow {
  std::string task_id;
  std::string record;
  std::int64_t step = 0;
};

// One transaction for the whole batch; an error names the chunk whose row was refused (nothing of the
// batch is kept then). `progress`, when given, is written in the same transaction, so that it never counts
// a chunk the batch did not keep.
Result<void> store_vectors(const db::DbPool& pool, const std::vector<Embedded>& batch,
                           const std::optional<ProgressRow>& progress = std::nullopt) {
  auto failed = [](std::int64_t chunk_id, const Error& e) {
    return std::unexpected(Error(fmt::format("chunk {}: {}", chunk_id, e.message)));
  };
  std::lock_guard writing(ivf::index_write_lock());
  auto conn = pool.acquire();
  if (!conn) return failed(batch.front().chunk_id, conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return failed(batch.front().chunk_id, tx.error());
  const auto model = ivf::index_model(pool, **conn);
  std::vector<ivf::CodedChunk> coded;
  for (const auto& [chunk_id, vec] : batch) {
    (void)(*conn)->execute("DELETE FROM vec_embeddings WHERE document_chunk_id = ?1", {chunk_id});
    if (auto r = (*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                  {chunk_id, db::Blob(records::floats_to_blob(vec))});
        !r)
      return failed(chunk_id, r.error());
    ivf::note_embedded(chunk_id);
    if (!model->codebook || vec.size() != pq::kDim) continue;
    const pq::PqCode code = pq::encode(*model->codebook, vec);
    ivf::CodedChunk stored{chunk_id, vec, std::nullopt, std::nullopt};
    // The outcomes of the code statements do not fail the task: the vector stays stored either way (the
    // copy in memory takes what was written).
    if ((*conn)->execute(
            "INSERT INTO pq_codes (chunk_id, codes) VALUES (?1, ?2) ON CONFLICT(chunk_id) DO UPDATE SET codes = excluded.codes",
            {chunk_id, db::Blob(code.begin(), code.end())}))
      stored.code = code;
    if (model->centroids) {
      const std::int64_t cell = ivf::cell_of(*model->centroids, vec);
      if ((*conn)->execute("UPDATE pq_codes SET cell_id = ?1 WHERE chunk_id = ?2", {cell, chunk_id})) stored.cell = cell;
    }
    coded.push_back(std::move(stored));
  }
  if (progress) save_task_progress(**conn, progress->task_id, progress->record, progress->step);
  if (auto r = tx->commit(); !r) return failed(batch.front().chunk_id, r.error());
  for (const auto& c : coded) ivf::chunk_coded(pool, c);
  return {};
}

// The most vectors stored in one transaction (and lost at most when the task stops mid-way).
constexpr std::size_t kStoreBatch = 256;
// How long after a store began the next one waits at least, while chunks remain and the batch is not full.
// A fast embedder (a chunk in a fraction of a millisecond) would otherwise store one vector at a time, and
// each store's commit and its threads interrupt the model's own threads; a slow one (a chunk in longer
// than this) still has each vector stored as soon as it is ready.
constexpr std::chrono::milliseconds kStoreInterval{50};

// What the embedding loop carries from chunk to chunk.
struct EmbedRun {
  const TaskQueueContext& ctx;
  const ClaimedTask& task;
  std::int64_t doc_id = 0;
  std::shared_ptr<http::CancelToken> cancel;
  std::string model_server, llama_server;
  bool ask_model_server = true, ask_llama_server = true;
  const std::vector<db::Row>* chunks = nullptr;
  std::size_t next = 0;            // the next chunk to embed
  std::vector<Embedded> ready;     // embedded, not stored yet
  std::chrono::steady_clock::time_point last_store_began{};  // none yet: the first vector is stored at once
  std::optional<std::string> failure;  // why embedding stopped early
};

// The chunk's vector from the first backend that gives one of the stored length: the model server, then
// llama-server (each left alone for the rest of the task once it failed or answered another length), then
// the in-process embedder.
asio::awaitable<std::optional<std::vector<float>>> embed_chunk(EmbedRun& run, const std::string& text) {
  auto& rt = run.ctx.rt();
  std::optional<std::vector<float>> vec;
  for (bool is_model_server : {true, false}) {
    bool& ask = is_model_server ? run.ask_model_server : run.ask_llama_server;
    if (vec || !ask) continue;
    const std::string& base = is_model_server ? run.model_server : run.llama_server;
    // The request waits on a thread of its own, not on the blocking pool.
    auto asking = platform::own_thread::run<Result<std::vector<float>>>(
        rt.executor(), [base, is_model_server, text, cancel = run.cancel](const http::CancelToken&) {
          return request_server_embedding(base, is_model_server, text, cancel.get());
        });
    auto got = co_await std::move(asking);
    if (run.cancel->cancelled()) co_return std::nullopt;
    if (got && got->size() == kEmbedDimensions) {
      vec = std::move(*got);
      continue;
    }
    ask = false;  // not asked again during this task
    if (got) warn_wrong_length(is_model_server, base, got->size());
    else log::debug(kLog, "[AGENT] embedding server {} gave no vector: {}", base, got.error().message);
  }
  if (!vec) {
    // Named locals, not temporaries, go into co_await (g++ 12 destroys such temporaries twice).
    std::string input = text;
    auto op = onnx_embed::embed(std::move(input));
    auto local = co_await std::move(op);
    if (local && local->size() == kEmbedDimensions) vec = std::move(*local);
    else if (!local) log::debug(kLog, "[AGENT] in-process embedder gave no vector: {}", local.error().message);
  }
  co_return vec;
}

// Embeds chunks into run.ready, at least one, then on until `stored` is set (the batch stored beside it
// is done) and kStoreInterval has passed since it began, a batch is full or the chunks run out. Stops
// early with run.failure on a cancel or when no backend answers.
asio::awaitable<void> embed_while_storing(EmbedRun& run, std::shared_ptr<std::atomic<bool>> stored) {
  do {
    while (run.next < run.chunks->size() && (*run.chunks)[run.next][2].as_bool()) ++run.next;  // has a vector
    if (run.next == run.chunks->size()) co_return;
    const db::Row& chunk = (*run.chunks)[run.next];
    const std::string text = chunk[1].as_text();
    auto vec = co_await embed_chunk(run, text);
    if (run.cancel->cancelled()) {
      run.failure = "cancelled";
      co_return;
    }
    if (!vec) {
      run.failure =
          fmt::format("EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)", run.doc_id);
      co_return;
    }
    run.ready.push_back({chunk[0].as_int(), std::move(*vec)});
    ++run.next;
  } while (run.next < run.chunks->size() && run.ready.size() < kStoreBatch &&
           (!stored->load() || std::chrono::steady_clock::now() - run.last_store_began < kStoreInterval));
}

}  // namespace

Result<std::vector<float>> request_server_embedding(const std::string& base_url, bool model_server,
                                                    const std::string& text, const http::CancelToken* cancel) {
  nlohmann::json body;
  body["input"] = text;
  if (model_server) body["model"] = kEmbedModel;
  http::Request req;
  req.method = "POST";
  req.url = base_url + (model_server ? "/api/embed" : "/v1/embeddings");
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = kEmbedRequestTimeout;
  auto resp = http::send(req, cancel);
  if (!resp) return std::unexpected(resp.error());
  if (!resp->ok()) return fail(http::status_text(resp->status));
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return fail("unreadable body");
  const nlohmann::json* arr = nullptr;
  if (model_server) {
    if (j.is_object() && j.contains("embeddings") && j["embeddings"].is_array() && !j["embeddings"].empty())
      arr = &j["embeddings"][0];
  } else if (j.is_object() && j.contains("data") && j["data"].is_array() && !j["data"].empty() &&
             j["data"][0].is_object() && j["data"][0].contains("embedding")) {
    arr = &j["data"][0]["embedding"];
  }
  if (arr == nullptr || !arr->is_array()) return fail("no embedding in the reply");
  std::vector<float> v;
  v.reserve(arr->size());
  for (const auto& x : *arr) {
    if (!x.is_number()) return fail("an embedding element is not a number");
    v.push_back(x.get<float>());
  }
  return v;
}

asio::awaitable<TaskOutcome> embed_document_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                                 std::shared_ptr<http::CancelToken> cancel) {
  const std::string payload = task.payload.value_or("");
  if (payload.empty()) co_return std::unexpected("EMBED_DOCUMENT: empty payload");
  const auto doc = parse_doc_id(payload);
  if (!doc) co_return std::unexpected(fmt::format("EMBED_DOCUMENT: invalid doc_id '{}'", payload));
  const std::int64_t doc_id = *doc;
  auto& rt = ctx.rt();
  const db::DbPool& pool = ctx.pool;

  {
    nlohmann::json record;
    record["doc_id"] = doc_id;
    record["model"] = kEmbedModel;
    record["step"] = 2;
    co_await rt.run_blocking([&] { progress(ctx, task, record, 2); });
  }

  // A retry goes on from the first chunk without a vector: a document too large for one run is embedded
  // over several. The chunks that have one come without their text.
  auto chunks = co_await rt.run_blocking([&] {
    return pool.query(
        "SELECT id, CASE WHEN has_vector THEN NULL ELSE content END, has_vector\n"
        "         FROM (SELECT c.id, c.content, c.chunk_index,\n"
        "                      EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id) AS has_vector\n"
        "                 FROM document_chunks c WHERE c.doc_id = ?1)\n"
        "         ORDER BY chunk_index, id",
        {doc_id});
  });
  if (!chunks) co_return std::unexpected(fmt::format("EMBED: DB error loading chunks: {}", chunks.error().message));
  if (chunks->empty()) co_return fmt::format("EMBED_SKIP: doc {} has no chunks", doc_id);

  EmbedRun run{ctx, task, doc_id, std::move(cancel), config::ollama_host(), config::llama_server_host()};
  run.chunks = &*chunks;

  // Each batch of vectors is stored (one transaction, its progress records after it) while the next
  // chunks are embedded; the next batch is what was embedded meanwhile. The embedder never waits for
  // the database, and a stop (a cancel, a failure, the time limit) loses at most the chunks embedded
  // since the last store began.
  // Chunks embedded by an earlier run count as stored.
  std::int64_t stored = 0;
  for (const db::Row& chunk : *chunks)
    if (chunk[2].as_bool()) ++stored;
  std::optional<Error> store_error;
  // A progress record at every fourth chunk stored. The chunks of a batch are stored at once, by its
  // commit: the row is written once, in that transaction, with the batch's last such record, and an event
  // follows the commit for each of them.
  auto store = [&](std::vector<Embedded> batch, std::shared_ptr<std::atomic<bool>> done) {
    return rt.run_blocking([&, batch = std::move(batch), done] {
      // The fourth chunks among those this batch brings the count to.
      const std::int64_t after = stored + static_cast<std::int64_t>(batch.size());
      const std::int64_t fourths = after / 4 - stored / 4;
      std::optional<ProgressRow> row;
      if (fourths > 0) {
        nlohmann::json record;
        record["doc_id"] = doc_id;
        record["embedded"] = after / 4 * 4;
        record["step"] = 4;
        row = ProgressRow{task.id, record.dump(), 4};
      }
      if (auto r = store_vectors(pool, batch, row); !r) {
        store_error = r.error();
      } else {
        stored = after;
        for (std::int64_t i = 0; i < fourths; ++i) task_progress_event(ctx, task, 4);
      }
      done->store(true);
    });
  };
  while (run.next < run.chunks->size() && !run.failure && !store_error) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    if (run.ready.empty()) {
      done->store(true);  // nothing to store: one chunk
      auto op = embed_while_storing(run, done);
      co_await std::move(op);
      continue;
    }
    run.last_store_began = std::chrono::steady_clock::now();
    auto saving = store(std::exchange(run.ready, {}), done);
    auto embedding = embed_while_storing(run, done);
    auto both = std::move(saving) && std::move(embedding);
    co_await std::move(both);
  }
  if (!store_error && !run.ready.empty()) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto saving = store(std::exchange(run.ready, {}), done);
    co_await std::move(saving);
  }
  if (store_error) co_return std::unexpected(fmt::format("EMBED: failed to store {}", store_error->message));
  if (run.failure) co_return std::unexpected(*run.failure);

  // Whether a retraining is due is the job's own decision; nobody waits for it.
  ivf::start_retrain(pool, rt, ctx.retrain);
  co_return fmt::format("EMBEDDED: {} chunk(s) from doc {} using {} ({}d)", stored, doc_id, kEmbedModel,
                        kEmbedDimensions);
}

asio::awaitable<TaskOutcome> execute_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<http::CancelToken> cancel) {
  const std::string& type = task.task_type;
  if (type == "fs_read") {
    auto op = fs_read_task(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  }
  if (type == "PLANNING") {
    auto op = run_plan(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  }
  if (type == "web_search") {
    auto op = web_search_task(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  }
  if (type == "python_exec") {
    auto op = python_exec_task(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  }
  if (type == "EMBED_DOCUMENT") {
    auto op = embed_document_task(ctx, task, std::move(cancel));
    co_return co_await std::move(op);
  }
  auto op = routing_task(ctx, task, std::move(cancel));
  co_return co_await std::move(op);
}

}  // namespace zembra::agent
