/*
 * Runs one named tool call and returns its text or an error, with blocking work moved off the
 * coroutine. The dispatcher compares the name, reads a trimmed query where one is needed and
 * awaits the operation of that branch. For a vault search, the query first becomes a vector, then
 * a blocking task looks for near chunks and, if none is close enough, matches words instead. A
 * failed embedding request ends the search with an error, whereas an empty vector or one of an
 * unexpected length still lets it go on.
 */
#include "query/tools.h"

#include <cmath>

#include <fmt/format.h>

#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "orchestrator/cached_search.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/record.h"
#include "records/status.h"
#include "util/utf8.h"
#include "vault/stats.h"

namespace zembra::query::tools {
namespace {

// Length a query vector must have to be used as it is; query_vector returns this many numbers
// whenever it succeeds.
constexpr std::size_t kDimensions = 384;
// Bound as the neighbour count of the vector search and as the row limit of the keyword search, so
// either path returns at most five chunks.
constexpr std::int64_t kLimit = 5;
constexpr const char* kJoin = "\n\n---\n\n";

// Arguments that are not an object, a missing key and a value that is not a string all give an
// empty string, which both search tools then turn into their "empty query" error.
std::string query_of(const nlohmann::json& args) {
  if (!args.is_object()) return {};
  auto it = args.find("query");
  if (it == args.end() || !it->is_string()) return {};
  return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

std::string joined(const std::vector<db::Row>& rows, std::size_t content_column) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The separator depends on the row's position, not on its content, so a row whose content is
    // not text still leaves an empty section between two separators.
    if (i) out += kJoin;
    if (rows[i][content_column].is_text()) out += rows[i][content_column].as_text();
  }
  return out;
}

// The largest L2 distance of unit vectors whose cosine similarity is at least 0.7, in 32-bit floats.
float distance_bound() {
  // For unit vectors the squared distance is 2 - 2 * cosine, so 0.7 gives 2 * 0.3 = 0.6 and a
  // bound of about 0.775.
  const float similarity = 0.7f;
  return std::sqrt(2.0f * (1.0f - similarity));
}

// The query's vector in the vault's space: the service's when it has 384 numbers; another length is
// embedded by the sentence model (as stored chunks are); no vector at all is 384 zeros, which lies
// beyond the bound of every stored unit vector and so leads to the keyword fall-back.
asio::awaitable<Result<std::vector<float>>> query_vector(std::string query, std::chrono::milliseconds limit) {
  intent_memory::EmbedOptions opts;
  opts.limit = limit;
  auto ask = platform::own_thread::run<Result<std::vector<float>>>(
      platform::shared_runtime().executor(), [query, opts](const platform::http::CancelToken& cancel) mutable {
        // The token exists only once the thread runs, so it is set on the lambda's own copy of the
        // options; `mutable` allows that.
        opts.cancel = &cancel;
        return intent_memory::ask_embedding_service(query, opts);
      });
  auto v = co_await std::move(ask);
  if (!v) co_return fail(fmt::format("vault_search embed failed: {}", v.error().message));
  if (v->size() == kDimensions) co_return std::move(*v);
  // A vector of another length shows that the service answered with a different space, so its
  // numbers are dropped and the query is embedded again locally. If that fails or has the wrong
  // length too, control falls through to the zeros instead of returning an error.
  if (!v->empty()) {
    auto op = onnx_embed::embed(query);
    auto local = co_await std::move(op);
    if (local && local->size() == kDimensions) co_return std::move(*local);
  }
  // The distance from the zero vector to a unit vector is 1, above the bound of about 0.775.
  co_return std::vector<float>(kDimensions, 0.0f);
}

std::string vector_text(const std::vector<float>& v) { return intent_memory::embedding_to_json_text(v); }

Result<std::string> serialized_folders(const std::vector<std::string>& folders) {
  // dump() throws on a string that is not valid UTF-8; the catch turns that into an error result,
  // so one odd folder name cannot throw through the blocking task.
  try {
    return nlohmann::json(folders).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

std::vector<std::string> like_patterns(std::string_view query) {
  std::vector<std::string> out;
  for (std::string_view word : utf8::split_white_space(query)) {
    // The length is in bytes, not characters: "Where is the tax file" gives "%where%" and
    // "%file%", since "tax" has just three bytes.
    if (word.size() <= 3) continue;
    out.push_back("%" + utf8::to_lower(word) + "%");
    if (out.size() == 3) break;
  }
  return out;
}

// Tries the vector search first and the words second. A failed vector statement is not reported:
// it leads to the keyword search, as does a result with no row within the bound. Only a failure of
// the keyword statement becomes an error, and finding nothing is a success with empty text.
Result<std::string> search_chunks(const db::DbPool& pool, std::string_view query, const std::vector<float>& vec) {
  auto rows = pool.query(
      "SELECT c.id, c.content, v.distance\n"
      "         FROM document_chunks c\n"
      "         JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE v.embedding MATCH ?1 AND k = ?2\n"
      "           AND d.is_deleted = FALSE\n"
      "         ORDER BY v.distance",
      {vector_text(vec), kLimit});
  if (rows) {
    const float bound = distance_bound();
    std::vector<db::Row> near;
    for (db::Row& r : *rows)
      if ((r[2].is_real() || r[2].is_int()) && static_cast<float>(r[2].as_real()) <= bound) near.push_back(std::move(r));
    if (!near.empty()) return joined(near, 1);
  }

  // Keyword fall-back over live documents; the patterns are bound, never spliced.
  const auto patterns = like_patterns(query);
  // A query made only of short words has no patterns, and an empty pair of brackets in the
  // statement below would not be valid SQL.
  if (patterns.empty()) return std::string();
  std::string conditions;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) conditions += " OR ";
    // ?1 is the row limit, so the first pattern is ?2; two patterns give "lower(c.content) LIKE ?2
    // OR lower(c.content) LIKE ?3".
    conditions += fmt::format("lower(c.content) LIKE ?{}", i + 2);
  }
  const std::string sql = fmt::format(
      "SELECT c.id, c.content FROM document_chunks c\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE d.is_deleted = FALSE AND ({}) LIMIT ?1",
      conditions);
  // The number of bound values has to equal the number of placeholders, hence one call per size.
  // like_patterns stops at three and the empty case has returned, so the last branch means exactly
  // three; raising that maximum needs a further branch here.
  auto hits = patterns.size() == 1   ? pool.query(sql, {kLimit, patterns[0]})
              : patterns.size() == 2 ? pool.query(sql, {kLimit, patterns[0], patterns[1]})
                                     : pool.query(sql, {kLimit, patterns[0], patterns[1], patterns[2]});
  if (!hits) return fail(fmt::format("vault_search keyword fallback: {}", hits.error().message));
  return joined(*hits, 1);
}

asio::awaitable<Result<std::string>> vault_search(db::DbPool pool, std::string query, std::chrono::milliseconds embed_limit) {
  if (query.empty()) co_return fail("vault_search: empty query");
  auto embed = query_vector(query, embed_limit);
  auto vec = co_await std::move(embed);
  if (!vec) co_return std::unexpected(vec.error());
  // The lambda refers to the pool, query and vector in this coroutine's frame, so the operation is
  // awaited before the frame ends.
  auto op = platform::shared_runtime().run_blocking([&] { return search_chunks(pool, query, *vec); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::string>> dispatch_safe_tool(std::string tool_name, nlohmann::json args, SafeTools env) {
  auto& rt = platform::shared_runtime();
  if (tool_name == "web_search") {
    const std::string query = query_of(args);
    // The query is checked before the search client, so a call lacking both reports the empty
    // query.
    if (query.empty()) co_return fail("web_search: empty query");
    if (!env.orchestrator) co_return fail("WEB_SEARCH_ERR: no search client");
    auto op = orchestrator::cached_web_search(env.orchestrator, query, env.pool);
    co_return co_await std::move(op);
  }
  if (tool_name == "vault_search") {
    // No check for an empty query is needed in this branch because vault_search makes its own
    // before it asks for an embedding.
    auto op = vault_search(env.pool, query_of(args), env.embed_limit);
    co_return co_await std::move(op);
  }
  if (tool_name == "system_health") {
    auto op = rt.run_blocking([&] { return system_commands::get_system_health(env.health); });
    co_return co_await std::move(op);
  }
  if (tool_name == "vault_stats") {
    auto op = rt.run_blocking([&]() -> Result<std::string> {
      auto stats = vault::get_stats(env.pool);
      if (!stats) return std::unexpected(stats.error());
      return records::to_json(*stats);
    });
    co_return co_await std::move(op);
  }
  if (tool_name == "vault_list_folders") {
    auto op = rt.run_blocking([&]() -> Result<std::string> {
      auto folders = vault::list_folders(env.pool);
      if (!folders) return std::unexpected(folders.error());
      return serialized_folders(*folders);
    });
    co_return co_await std::move(op);
  }
  co_return fail(fmt::format("dispatch_safe_tool: unhandled safe tool '{}'", tool_name));
}

}  // namespace zembra::query::tools
