#pragma once
// The approximate index held in memory for retrieval: the codebook and the cell centroids (parsed once,
// not at every question), every stored code grouped by cell, and the stored vector of every coded chunk
// (for the exact re-rank of the candidates: about 1.6 KB per coded chunk). The model and the codes are
// reloaded on the first use after a training; a newly coded chunk is added to the copy in place
// (chunk_coded), so the first query after a training, or after new chunks were coded, sees them.
//
//   auto model = ivf::index_model(pool);            // codebook and centroids, each optional
//   auto codes = ivf::code_index(pool);             // Result: a read view of every pq_codes row, by cell
//   const float* v = (*codes)->vector_of(chunk_id); // 384 floats, or nullptr
//
// Every writer of `pq_codes` or of the config rows "pq16_codebook" / "ivf_centroids" in this process
// calls index_changed() (or chunk_coded() for one chunk) after its commit. Writers of the codebook or
// centroids, and the embedding task when it codes new chunks, hold index_write_lock() across their write
// transaction and that call, so a chunk is always coded with the codebook that is stored when its
// transaction commits, and chunk_coded() calls come in commit order.
// Rows that vanish without a call (a re-indexed document's old chunks) stay in the copy until the next
// reload: the re-rank's read of the chunk's text drops them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/pool.h"
#include "platform/background.h"
#include "platform/runtime.h"
#include "pq/pq.h"
#include "records/payloads.h"
#include "util/result.h"

namespace zembra::ivf {

struct IndexModel {
  std::optional<records::PQCodebook> codebook;    // usable shape only
  std::optional<records::IvfCentroids> centroids; // at least one centroid
  // Both prepared for 8 centroids at a time (the cached model only; they point into this object, so
  // it is never copied or moved once they are set).
  std::optional<pq::Encoder> encoder;
  std::optional<pq::NearestCentroid> cells;
};

struct CodeIndex {
  // Every code row in ascending chunk id, the table's own order (the unrestricted scan uses the first
  // 2000000).
  std::vector<std::int64_t> chunk_ids;
  std::vector<pq::PqCode> codes;
  // The same rows again, per cell, each cell's codes side by side so a probe reads them in one sweep
  // (rows without a cell are in no cell; the order inside a cell plays no part).
  struct Cell {
    std::vector<std::int64_t> chunk_ids;
    std::vector<pq::PqCode> codes;
  };
  std::unordered_map<std::int64_t, Cell> cells;

  // The stored vector of a coded chunk, bit for bit (384 floats), or nullptr: no code row, or no stored
  // vector of 384 floats.
  const float* vector_of(std::int64_t chunk_id) const;

  // Which load of the process built this copy (tests: the copy was updated in place, not reloaded).
  std::uint64_t load_number = 0;

  // The bookkeeping of in-place updates.
  struct Entry {
    std::optional<std::int64_t> cell;
    std::uint32_t slot = 0;  // the chunk's place in `vectors` (every entry has one)
    bool has_vector = false;
  };
  std::unordered_map<std::int64_t, Entry> entries;
  static constexpr std::size_t kBlock = 1024;  // vectors per block (1.5 MB)
  std::vector<std::unique_ptr<float[]>> vectors;
  std::uint32_t slots_used = 0;
  mutable std::shared_mutex rw;  // readers share it; an in-place update holds it alone
};

// A read view of the codes in memory: in-place updates wait until it is gone (keep it short).
class CodeView {
 public:
  CodeView(std::shared_ptr<const CodeIndex> index);
  const CodeIndex& operator*() const { return *index_; }
  const CodeIndex* operator->() const { return index_.get(); }

 private:
  std::shared_ptr<const CodeIndex> index_;
  std::shared_lock<std::shared_mutex> lock_;
};

// The cached model of this database (reloaded after a change; a failed read is not kept).
std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool);
// The same read on a given connection (inside a transaction: what that transaction sees).
std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool, db::Connection& conn);

// The cached codes of this database (loaded when missing or out of date), or the database's error text.
Result<CodeView> code_index(const db::DbPool& pool);

// Loads the codes into memory ahead of the first search (the program calls it once its database is
// open): on the runtime's blocking pool, without waiting, when a codebook is stored and the codes are not
// loaded yet. A search meanwhile waits for this same load (there is never a second one). `stop`, asked
// before the reading and every 1024 rows, ends the load: its partial copy is dropped and the next use
// loads as usual. `done` hears whether a copy was loaded by this call.
struct WarmUpOptions {
  std::function<bool()> stop = [] { return platform::stopping(); };
  std::function<void(bool loaded)> done;
};
void start_warm_up(const db::DbPool& pool, platform::Runtime& rt, WarmUpOptions options = {});

// After a commit that changed codes (`model` false) or the codebook / centroids (`model` true): the next
// use reloads.
void index_changed(const db::DbPool& pool, bool model);

// After a commit that stored one chunk's vector and, when given, its code (upserted) and its cell (set
// on its code row): the codes in memory take them in place, without a reload. Without `code` the chunk's
// code row stayed as it was (a chunk without one stays out).
struct CodedChunk {
  std::int64_t chunk_id = 0;
  std::vector<float> vector;
  std::optional<pq::PqCode> code;
  std::optional<std::int64_t> cell;
};
void chunk_coded(const db::DbPool& pool, const CodedChunk& chunk);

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
// `prepared`, when given, is the codebook's encoder (the same distances, computed 8 centroids at a time).
std::vector<pq::PqCandidate> scan_codes(const CodeIndex& index, const std::vector<std::int64_t>& cells,
                                        std::span<const float> query, const records::PQCodebook& codebook,
                                        std::size_t limit, const pq::Encoder* prepared = nullptr);

}  // namespace zembra::ivf
