#pragma once
// The approximate index held in memory for retrieval: the codebook and the cell centroids (parsed once,
// not at every question) and every stored code grouped by cell. Both are reloaded on the first use after
// a change, so the first query after a training, or after new chunks were coded, sees them.
//
//   auto model = ivf::index_model(pool);            // codebook and centroids, each optional
//   auto codes = ivf::code_index(pool);             // Result: every pq_codes row, by cell
//
// Every writer of `pq_codes` or of the config rows "pq16_codebook" / "ivf_centroids" in this process
// calls index_changed() after its commit. Writers of the codebook or centroids, and the embedding task
// when it codes new chunks, hold index_write_lock() across their write transaction and that call, so
// a chunk is always coded with the codebook that is stored when its transaction commits.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/pool.h"
#include "pq/pq.h"
#include "records/payloads.h"
#include "util/result.h"

namespace zembra::ivf {

struct IndexModel {
  std::optional<records::PQCodebook> codebook;    // usable shape only
  std::optional<records::IvfCentroids> centroids; // at least one centroid
};

struct CodeIndex {
  // Every code row, in the order the database gave them (the unrestricted scan uses the first 2000000).
  std::vector<std::int64_t> chunk_ids;
  std::vector<pq::PqCode> codes;
  // The same rows again, per cell, each cell's codes side by side so a probe reads them in one sweep
  // (rows without a cell are in no cell). `order` is each row's position in the lists above.
  struct Cell {
    std::vector<std::int64_t> chunk_ids;
    std::vector<pq::PqCode> codes;
    std::vector<std::uint32_t> order;
  };
  std::unordered_map<std::int64_t, Cell> cells;
};

// The cached model of this database (reloaded after a change; a failed read is not kept).
std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool);
// The same read on a given connection (inside a transaction: what that transaction sees).
std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool, db::Connection& conn);

// The cached codes of this database, or the database's error text.
Result<std::shared_ptr<const CodeIndex>> code_index(const db::DbPool& pool);

// After a commit that changed codes (`model` false) or the codebook / centroids (`model` true).
void index_changed(const db::DbPool& pool, bool model);

std::mutex& index_write_lock();

// Chunks whose vectors were stored while a training ran: the training codes them again inside its
// write transaction, with the new codebook and cells. A watch collects from its start to its end.
class EmbeddedWatch {
 public:
  EmbeddedWatch();
  ~EmbeddedWatch();
  EmbeddedWatch(const EmbeddedWatch&) = delete;
  EmbeddedWatch& operator=(const EmbeddedWatch&) = delete;
  // The chunk ids noted since the start (call it under index_write_lock(), inside the write transaction).
  std::vector<std::int64_t> take();

 private:
  std::shared_ptr<std::unordered_set<std::int64_t>> ids_;
};
void note_embedded(std::int64_t chunk_id);

// The candidate scan over the codes in memory: the codes of the given cells (every code, at most the
// first 2000000, when `cells` is empty), scored by the asymmetric distance to `query` (384 floats; the
// codebook usable) and sorted nearest first (a distance that is not a number last, equal distances in
// load order), at most `limit`. The distances are those of pq::score_code_row, bit for bit.
std::vector<pq::PqCandidate> scan_codes(const CodeIndex& index, const std::vector<std::int64_t>& cells,
                                        std::span<const float> query, const records::PQCodebook& codebook,
                                        std::size_t limit);

}  // namespace zembra::ivf
