#pragma once
// The safe-tool dispatcher: runs one tool call that the model wrote into a chat answer, for the five
// tools that need no confirmation (web_search, vault_search, system_health, vault_stats,
// vault_list_folders). It checks no access rights and no overlay: the chat turn has done that (the
// governor, overlays::check_tool_allowed, the confirmation of sensitive tools) before it calls here.
//
//   query::tools::SafeTools env{.pool = pool, .orchestrator = app_state.orchestrator};
//   auto op = query::tools::dispatch_safe_tool(call.id, call.args, env);   // a named local, then:
//   Result<std::string> out = co_await std::move(op);   // the tool's text, or its error text
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "orchestrator/orchestrator.h"
#include "system_commands/health.h"
#include "util/result.h"

namespace zembra::query::tools {

struct SafeTools {
  db::DbPool pool;
  orchestrator::OrchestratorHandle orchestrator;  // web_search: its lock and search client
  system_commands::HealthSampler health = system_commands::default_health_sampler();
  std::chrono::milliseconds embed_limit{5'000};   // the embedding request of vault_search
};

// The branch is chosen by the exact name; any other name: "dispatch_safe_tool: unhandled safe tool '{}'".
//   web_search          the JSON array of SearchResult (the cached web search)
//   vault_search        the matching chunks' content joined by "\n\n---\n\n" ("" when none)
//   system_health       the SystemHealth JSON (samples 200 ms on a blocking thread)
//   vault_stats         the VaultStats JSON
//   vault_list_folders  the JSON array of folder paths
// Only args' "query" is read (web_search, vault_search): a JSON string, trimmed of white space.
asio::awaitable<Result<std::string>> dispatch_safe_tool(std::string tool_name, nlohmann::json args, SafeTools env);

// The keyword fall-back's LIKE patterns: the first three words of more than 3 bytes, lower-cased (full
// Unicode), each between two "%".
std::vector<std::string> like_patterns(std::string_view query);

// vault_search alone: the query embedded by the model service (OLLAMA_HOST, "nomic-embed-text", within
// `embed_limit`), its 5 nearest chunks of live documents within the distance of cosine similarity 0.7,
// else the keyword fall-back over live documents. Errors: "vault_search: empty query",
// "vault_search embed failed: {}", "vault_search keyword fallback: {}".
asio::awaitable<Result<std::string>> vault_search(db::DbPool pool, std::string query,
                                                  std::chrono::milliseconds embed_limit);
// Its search once the query has a vector (blocking).
Result<std::string> search_chunks(const db::DbPool& pool, std::string_view query, const std::vector<float>& vec);

}  // namespace zembra::query::tools
