/*
 * A web search task runs in a fixed order: check the query, save progress, search, turn the hits
 * into JSON, then record a document row. Search and serialization failures are gathered into one
 * error text and end the task before anything is recorded. The document row is a side effect whose
 * failure does not change the outcome. The cancel token is checked after each of these waits.
 */
#include "agent/tool_tasks.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "node/node_identity.h"
#include "records/record.h"
#include "records/web.h"
#include "util/utf8.h"
#include "web_search/web_search.h"

namespace zembra::agent {

asio::awaitable<TaskOutcome> web_search_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                             std::shared_ptr<platform::http::CancelToken> cancel) {
  const std::string query(utf8::trim(task.payload.value_or("")));
  if (query.empty()) co_return std::unexpected("TOOL_ERR: web_search requires a non-empty query");
  // size() counts bytes, so 300 two-byte letters make 600 and are refused.
  if (query.size() > 500)
    co_return std::unexpected(fmt::format("TOOL_ERR: web_search query too long ({} chars, max 500)", query.size()));
  if (!ctx.orchestrator) co_return std::unexpected("TOOL_ERR: web_search failed — WEB_SEARCH_ERR: no search client");
  ctx.line(fmt::format("[TOOL:web_search] task={} query_len={}", task.id, query.size()));
  auto save = ctx.rt().run_blocking([&] {
    const nlohmann::json record = {{"query_len", query.size()}, {"step", 1}};
    save_task_progress(ctx.pool, task.id, record.dump(), 1);
    ctx.emit("task-progress", {{"maxSteps", task.max_steps}, {"step", 1}, {"taskId", task.id}});
  });
  co_await std::move(save);
  if (cancel->cancelled()) co_return std::unexpected("cancelled");

  // Declared outside the lock's scope so the result outlives it; the initial error is overwritten
  // by the search.
  Result<web_search::Hits> found = fail("");
  {
    // The lock is held through the whole network search, so other users of the Orchestrator wait
    // until it ends.
    auto lock = ctx.orchestrator->lock.lock();
    auto guard = co_await std::move(lock);
    web_search::WebSearchClient client = ctx.orchestrator->value.search_client;
    auto op = web_search::search(std::move(client), query);
    found = co_await std::move(op);
  }
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  std::string json;
  std::string error;
  if (found) {
    // Serialization can throw, for instance on text that is not valid UTF-8; caught here, it
    // becomes an ordinary task error.
    try {
      json = records::to_json(*found);
    } catch (const std::exception& e) {
      error = fmt::format("WEB_SEARCH_SERIALIZE_ERR: {}", e.what());
    }
  } else {
    const std::string& text = found.error().message;
    // A rate-limit text passes without the extra prefix, so its marker stays where the search put
    // it.
    error = text.find("RATE_LIMIT_ERROR") != std::string::npos ? text : fmt::format("WEB_SEARCH_ERR: {}", text);
  }
  if (!error.empty()) co_return std::unexpected(fmt::format("TOOL_ERR: web_search failed — {}", error));

  ctx.line(fmt::format("[TOOL:web_search] task={} result_bytes={}", task.id, json.size()));
  // The size and the hash come from the JSON and the task id, so a second run of the same task
  // meets the existing row and leaves it unchanged.
  auto record = ctx.rt().run_blocking([&] {
    // A document is one device's copy of a content: this device's id is part of its identity.
    auto node_id = peer_sync::read_or_create_node_id(ctx.pool);
    // Without a device id the row cannot be keyed, so recording is skipped and the task still
    // succeeds.
    if (!node_id) return;
    (void)ctx.pool.execute(
        "INSERT INTO documents (source_path, filename, size_bytes, hash_blake3, indexed_by_node_id)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "             ON CONFLICT(hash_blake3, indexed_by_node_id) DO NOTHING",
        {"WEB_SEARCH:" + query, "web_search_" + task.id + ".json", static_cast<std::int64_t>(json.size()),
         "ws-" + task.id, *node_id});
  });
  co_await std::move(record);
  // A cancellation seen here drops the output, but the document row stays.
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  co_return json;
}

}  // namespace zembra::agent
