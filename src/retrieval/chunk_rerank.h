#pragma once
// The exact re-rank that ends the approximate chunk retrieval: the candidates' stored vectors are
// compared with the query's embedding by squared Euclidean distance and the best k returned with text.
//
//   std::vector<std::pair<std::int64_t, std::string>> best =
//       db::hybrid_search_subquery(pool, query_embedding, candidates, 10);   // nearest first
//
// Candidates are (chunk id, approximate distance); only the ids are used. A chunk that no longer exists,
// has no stored vector or belongs to a soft-deleted document is dropped; an id given twice counts once.
// More candidates than SQLite takes variables in one statement are fetched in batches, in candidate
// order. Equal distances keep the order the database returned; a distance that is not a number sorts
// last. Every database failure gives the empty list (nothing logged).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "records/row.h"
#include "util/result.h"

namespace zembra::db {

struct ChunkDistance {
  std::int64_t id = 0;
  std::string content;
  float distance = 0;  // squared Euclidean distance over the shorter length
};

// Columns id (integer), content (text), embedding (BLOB or TEXT, little-endian 32-bit floats); every
// column must decode.
Result<ChunkDistance> read_chunk_distance_row(const records::Row& row, std::span<const float> query);

std::vector<std::pair<std::int64_t, std::string>> hybrid_search_subquery(
    const DbPool& pool, std::span<const float> query, std::span<const std::pair<std::int64_t, float>> candidates,
    std::size_t k);

// The statement for n candidate ids (numbered parameters ?1..?n).
std::string chunk_rerank_sql(std::size_t n);

// "?1,?2,...,?n": the numbered parameters of an IN list of n ids.
std::string numbered_parameters(std::size_t n);

}  // namespace zembra::db
