#pragma once
// Hybrid chunk retrieval: a vector search over the chunk embeddings and a keyword search over the
// full-text index, run at the same time and merged by reciprocal-rank fusion.
//
//   auto hits = co_await db::hybrid_search(pool, "march invoices", query_embedding, 10);   // best first
//
// Each branch asks for fetch_k = 2 x top_k candidates; only chunks of live documents come back. The vector
// branch takes the first of three roads that gives a list:
//   - IVF: with cell centroids and a codebook stored, the codes of the nprobe cells nearest to the query
//     (nprobe = nlist / 8 when that is 5 or more, else 4; at most nlist, at most 64), the best 10 x fetch_k
//     by the asymmetric distance, re-ranked exactly from the stored vectors held in memory (the distance
//     and order db::hybrid_search_subquery gives), then the texts of the best fetch_k read by id (a chunk
//     gone meanwhile, or of a deleted document, is passed over for the next); its list stands even
//     when empty;
//   - PQ: with a codebook and no centroids, every code, the same way; no candidate moves on;
//   - exact: the k-nearest search of sqlite-vec, keeping distances up to 1.0 (cosine similarity 0.5 for
//     unit vectors).
// The codebook, centroids, codes and vectors come from the copy in memory (ivf/index_cache.h), which the
// first query after a training reloads and each newly coded chunk updates.
// The keyword branch turns the text into words of letters and digits (FTS5 then requires every word); a text without any sends no statement, and a query FTS5 rejects gives nothing.
// Fusion: a hit at 0-based position r of a list adds 1 / (60 + r + 1) to its chunk's score; equal scores
// keep the order in which the chunks were first seen (vector list first, then keyword list).
// It never fails: a failing branch contributes an empty list, and nothing is logged.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::pq {
class NearestCentroid;
}

namespace zembra::db {

struct ChunkHit {
  std::int64_t chunk_id = 0;
  std::string content;
  bool operator==(const ChunkHit&) const = default;
};

inline constexpr double kRrfK = 60.0;
inline constexpr double kExactDistanceBound = 1.0;

asio::awaitable<std::vector<ChunkHit>> hybrid_search(DbPool pool, std::string query_text,
                                                     std::vector<float> query_embedding, std::int32_t top_k);

// The branches and the fusion, blocking (one statement each).
std::vector<ChunkHit> vector_search(const DbPool& pool, std::span<const float> query, std::int64_t fetch_k);
// The IVF or PQ road's list, or nothing when the exact road is to answer.
std::optional<std::vector<ChunkHit>> approximate_vector_search(const DbPool& pool, std::span<const float> query,
                                                               std::int64_t fetch_k);
// The number of cells probed for `nlist` cells, and the probed cells (nearest first, ties to the lower index).
std::size_t probe_count(std::size_t nlist);
// `prepared`, when given, is pq::NearestCentroid over the same centroids (the same distances, 8 at a time).
std::vector<std::int64_t> probed_cells(const std::vector<std::vector<float>>& centroids, std::span<const float> query,
                                       const pq::NearestCentroid* prepared = nullptr);
std::vector<ChunkHit> exact_vector_search(const DbPool& pool, std::span<const float> query, std::int64_t fetch_k);
// The FTS5 query of a text: its runs of letters and digits, each in double quotes (so AND, OR, NOT and NEAR
// are words like any other and every word is required), joined by single spaces; nothing when none.
std::optional<std::string> keyword_query(std::string_view text);
std::vector<ChunkHit> keyword_search(const DbPool& pool, std::string_view text, std::int64_t fetch_k);
// The same list, or the database's error where keyword_search gives nothing (for a caller that answers from
// the keyword branch alone and must tell a failure from no hit).
Result<std::vector<ChunkHit>> keyword_search_checked(const DbPool& pool, std::string_view text, std::int64_t fetch_k);
std::vector<ChunkHit> fuse(const std::vector<ChunkHit>& vector_hits, const std::vector<ChunkHit>& keyword_hits,
                           std::size_t top_k);

// A vector as the JSON text sqlite-vec reads (each number the shortest text of its 32-bit float).
std::string vector_json(std::span<const float> v);

}  // namespace zembra::db
