/*
 * Reads the stored vectors of candidate chunks by id, measures each against the query and returns
 * the nearest k with their text. hybrid_search_subquery removes repeated ids, borrows one
 * connection and cuts the ids into batches sized to SQLite's variable limit; fetch_batch runs the
 * statement for a batch and decodes its rows. The batches append to one shared vector that is
 * sorted after the last of them, so the cut between batches can change the order of ties but not
 * the ranking by distance.
 */
#include "retrieval/chunk_rerank.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_set>

#include <sqlite3.h>

#include "records/chat.h"

namespace zembra::db {
namespace {

struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

// Rows of one statement over `ids`, appended in the order the database returns them.
Result<void> fetch_batch(sqlite3* handle, std::span<const std::int64_t> ids, std::span<const float> query,
                         std::vector<ChunkDistance>& out) {
  const std::string sql = chunk_rerank_sql(ids.size());
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    // A failed prepare leaves raw null, and finalizing null does nothing.
    sqlite3_finalize(raw);
    return fail(sqlite3_errmsg(handle));
  }
  std::unique_ptr<sqlite3_stmt, StmtFree> stmt(raw);
  // SQLite counts parameters from 1, so ids[0] goes to ?1.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (sqlite3_bind_int64(raw, static_cast<int>(i + 1), ids[i]) != SQLITE_OK) return fail(sqlite3_errmsg(handle));
  return records::for_each_row(raw, [&](const records::Row& row) -> Result<void> {
    auto r = read_chunk_distance_row(row, query);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
    return {};
  });
}

}  // namespace

// The inner joins do the dropping: an id without a vector row or a live document yields no row, so
// fewer than n rows can come back. For n = 3 the text ends in IN (?1,?2,?3).
std::string chunk_rerank_sql(std::size_t n) {
  std::string sql =
      "SELECT c.id, c.content, v.embedding\n"
      "         FROM document_chunks c\n"
      "         JOIN vec_embeddings v ON v.document_chunk_id = c.id\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE d.is_deleted = FALSE AND c.id IN (";
  return sql + numbered_parameters(n) + ')';
}

std::string numbered_parameters(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '?';
    out += std::to_string(i + 1);
  }
  return out;
}

Result<ChunkDistance> read_chunk_distance_row(const records::Row& row, std::span<const float> query) {
  auto id = row.i64("id");
  if (!id) return std::unexpected(id.error());
  auto content = row.text("content");
  if (!content) return std::unexpected(content.error());
  auto bytes = row.stored_bytes("embedding");
  if (!bytes) return std::unexpected(bytes.error());
  const std::vector<float> e = records::floats_from_blob(*bytes);
  return ChunkDistance{*id, std::move(*content), records::squared_distance(query, e)};
}

std::vector<std::pair<std::int64_t, std::string>> hybrid_search_subquery(
    const DbPool& pool, std::span<const float> query, std::span<const std::pair<std::int64_t, float>> candidates,
    std::size_t k) {
  std::vector<std::pair<std::int64_t, std::string>> best;
  if (candidates.empty()) return best;

  // Each id once, in candidate order (one statement would match a repeated id once too).
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  std::unordered_set<std::int64_t> seen;
  for (const auto& c : candidates)
    if (seen.insert(c.first).second) ids.push_back(c.first);

  auto conn = pool.acquire();
  if (!conn) return best;
  sqlite3* handle = (*conn)->handle();
  // A new value of -1 reads the limit without changing it.
  const int limit = sqlite3_limit(handle, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t per_statement = limit > 0 ? static_cast<std::size_t>(limit) : 999;

  std::vector<ChunkDistance> rows;
  // With a limit of 999 and 2500 ids the batches start at 0, 999 and 1998 and hold 999, 999 and
  // 502 ids.
  for (std::size_t at = 0; at < ids.size(); at += per_statement) {
    const std::size_t n = std::min(per_statement, ids.size() - at);
    // best is still empty here, so a failure in a later batch also discards the rows of earlier
    // ones instead of ranking a partial set.
    if (!fetch_batch(handle, std::span(ids).subspan(at, n), query, rows)) return best;
  }

  // A plain < is false both ways for NaN, which would make it equal to every number and break the
  // ordering the sort relies on. The two tests put NaN after all numbers and make two NaNs equal.
  std::stable_sort(rows.begin(), rows.end(), [](const ChunkDistance& a, const ChunkDistance& b) {
    if (std::isnan(a.distance)) return false;
    if (std::isnan(b.distance)) return true;
    return a.distance < b.distance;
  });
  const std::size_t n = std::min(k, rows.size());
  best.reserve(n);
  for (std::size_t i = 0; i < n; ++i) best.emplace_back(rows[i].id, std::move(rows[i].content));
  return best;
}

}  // namespace zembra::db
