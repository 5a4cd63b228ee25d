#pragma once
// The IVF cells over the chunk embeddings: a k-means of `nlist` cell centroids (stored as the
// `IvfCentroids` record in the config row "ivf_centroids"), every coded chunk tagged with the cell of its
// nearest centroid (`pq_codes`.`cell_id`), retrained in the background once the vault has at least
// 100000 live chunks and has doubled since the last training.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/background.h"
#include "platform/runtime.h"
#include "records/payloads.h"
#include "util/result.h"

namespace zembra::ivf {

// The thresholds, as seams so tests run on a few thousand vectors; production uses the defaults.
struct RetrainOptions {
  std::int64_t min_chunks = 100'000;   // live chunks, and loaded vectors, needed to train
  std::int64_t load_cap = 2'000'000;   // vectors loaded for one training
  // Tests: called when a run begins ("start"), when everything is computed and nothing written yet
  // ("computed"), and inside the write transaction just before its commit ("writing").
  std::function<void(std::string_view stage)> pause;
  // Asked during the long steps: once true (by default, when the program's end has begun) the run ends
  // without writing anything.
  std::function<bool()> stop = [] { return platform::stopping(); };
};

// k' = max(1, min(n, k)) centroids by the k-means of pq::kmeans (no centroid at all when n = 0).
std::vector<std::vector<float>> kmeans(const std::vector<std::vector<float>>& vectors, std::size_t k, int max_iterations,
                                       const std::function<bool()>& stop = {});

// ⌊√n⌋ clamped to 64 … 4096.
std::size_t nlist_for(std::size_t n);

// The cell of a vector: the nearest centroid (ties to the lower index); 0 with a single centroid.
std::int64_t cell_of(const records::IvfCentroids& centroids, std::span<const float> vector);

// The stored centroids, or nothing (no row, NULL, a failed query, not an array of arrays of numbers).
std::optional<records::IvfCentroids> load_centroids(const db::DbPool& pool);

// INSERT ... ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP.
Result<void> save_config_value(const db::DbPool& pool, std::string_view key, std::string_view value);

// The "ivf_trained_at_count" marker's parse: an optional sign and digits, anything else (or an overflow) 0.
std::int64_t parse_marker(std::string_view text);

// One retraining run (blocking; one at a time in the process). Nothing when it stops silently (count
// query failed, too few live chunks, not yet doubled since the marker); a message "IVF_SKIP: ..." or
// "IVF_TRAINED: {n} chunks, {nlist} cells"; or an error text. The codebook is trained only when none is
// stored. Centroids, a new codebook, every loaded chunk's code and cell, and the marker are written in
// one transaction, so a failure leaves the previous index whole. Every stored vector is coded and given its
// cell, also those not loaded and those stored while the run computed. A run stopped by `stop` writes
// nothing and gives nothing (a line in the log says so).
Result<std::optional<std::string>> retrain_index(const db::DbPool& pool, const RetrainOptions& options = {});

// retrain_index with its outcome written as one line: "[IVF] {}" on standard output or "[IVF] retrain
// failed: {}" on standard error (and to the log); silent stops write nothing.
void retrain_and_report(const db::DbPool& pool, const RetrainOptions& options = {});

// Starts a retraining check on the runtime's blocking pool without waiting for it. While one runs for this
// database, further starts fold into one more check after it ends (false comes back for those).
bool start_retrain(const db::DbPool& pool, platform::Runtime& rt, RetrainOptions options = {});

}  // namespace zembra::ivf
