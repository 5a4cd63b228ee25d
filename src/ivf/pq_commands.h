#pragma once
// The bodies of the commands `pq_train` and `pq_search`.
#include <cstdint>
#include <span>
#include <string>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::pq {

// Trains a fresh codebook on at most 500000 stored embeddings of 384 floats (at least 256 needed), then
// codes every stored embedding with it and stores the codebook and all codes in one transaction, so no
// reader ever sees codes of two codebooks. One training at a time in the process. Reply: "PQ_TRAINED: {n}
// embeddings trained, {c} codes indexed." Errors: the database's text, or "PQ_TRAIN: need ≥ 256
// embeddings to train 256 centroids, have {n}". Blocking (CPU-heavy).
Result<std::string> train(const db::DbPool& pool);

// The `top_k` nearest codes to `query` (384 floats) with their chunk text, as the reply's JSON array text:
// [{"chunk_id":..,"content":..|null,"distance":..|null}, ...], nearest first. Errors: "PQ_SEARCH: expected
// 384-dim query, got {n}", "PQ_SEARCH: codebook not found — run pq_train first", the database's text.
Result<std::string> search(const db::DbPool& pool, std::span<const float> query, std::int64_t top_k);

}  // namespace zembra::pq
