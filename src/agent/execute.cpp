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
#include "retrieval/hybrid_search.h"

namespace zembra::agent {
namespace {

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

void progress(const TaskQueueContext& ctx, const ClaimedTask& task, const nlohmann::json& record, std::int64_t step) {
  save_task_progress(ctx.pool, task.id, record.dump(), step);
  nlohmann::json event;
  event["taskId"] = task.id;
  event["step"] = step;
  event["maxSteps"] = task.max_steps;
  ctx.emit("task-progress", event);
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

// The chunk's vector replaces its earlier one; while a codebook is stored, the vector's code goes with it
// (and its cell while centroids are stored), in the same transaction, under the index's write lock: a
// training that commits a new codebook either sees this chunk (and codes it again) or is seen by it.
Result<void> store_vector(const db::DbPool& pool, std::int64_t chunk_id, const std::vector<float>& vec,
                          const std::string& json) {
  std::lock_guard writing(ivf::index_write_lock());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  (void)(*conn)->execute("DELETE FROM vec_embeddings WHERE document_chunk_id = ?1", {chunk_id});
  if (auto r = (*conn)->execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                {chunk_id, json});
      !r)
    return std::unexpected(r.error());
  ivf::note_embedded(chunk_id);
  const auto model = ivf::index_model(pool, **conn);
  const bool coded = model->codebook && vec.size() == pq::kDim;
  ivf::CodedChunk stored{chunk_id, vec, std::nullopt, std::nullopt};
  if (coded) {
    const pq::PqCode code = pq::encode(*model->codebook, vec);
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
  }
  if (auto r = tx->commit(); !r) return r;
  if (coded) ivf::chunk_coded(pool, stored);
  return {};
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

  const std::string model_server = config::ollama_host();
  const std::string llama_server = config::llama_server_host();
  bool ask_model_server = true, ask_llama_server = true;

  std::int64_t stored = 0;
  for (const db::Row& chunk : *chunks) {
    if (chunk[2].as_bool()) {
      ++stored;  // embedded by an earlier run
      continue;
    }
    const std::int64_t chunk_id = chunk[0].as_int();
    const std::string text = chunk[1].as_text();
    std::optional<std::vector<float>> vec;
    for (bool is_model_server : {true, false}) {
      bool& ask = is_model_server ? ask_model_server : ask_llama_server;
      if (vec || !ask) continue;
      const std::string& base = is_model_server ? model_server : llama_server;
      // The request waits on a thread of its own, not on the blocking pool.
      auto asking = platform::own_thread::run<Result<std::vector<float>>>(
          rt.executor(), [base, is_model_server, text, cancel](const http::CancelToken&) {
            return request_server_embedding(base, is_model_server, text, cancel.get());
          });
      auto got = co_await std::move(asking);
      if (cancel->cancelled()) co_return std::unexpected("cancelled");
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
    if (cancel->cancelled()) co_return std::unexpected("cancelled");
    if (!vec)
      co_return std::unexpected(
          fmt::format("EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)", doc_id));

    const std::string json = db::vector_json(*vec);
    auto saved = co_await rt.run_blocking([&] { return store_vector(pool, chunk_id, *vec, json); });
    if (!saved) co_return std::unexpected(fmt::format("EMBED: failed to store chunk {}: {}", chunk_id, saved.error().message));
    ++stored;
    if (stored % 4 == 0) {
      nlohmann::json record;
      record["doc_id"] = doc_id;
      record["embedded"] = stored;
      record["step"] = 4;
      co_await rt.run_blocking([&] { progress(ctx, task, record, 4); });
    }
  }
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
