#pragma once
// Product quantisation (PQ-16): a 384-float embedding becomes 16 bytes, one centroid index per sub-space
// of 24 floats; a query is scored against a code by the asymmetric distance (the exact query sub-vectors
// against the centroids the code names). The codebook is the `PQCodebook` record, stored as compact JSON
// in the config row "pq16_codebook"; codes live in `pq_codes`.
//
//   auto cb = pq::load_codebook(pool);                          // nothing when missing or unusable
//   pq::PqCode code = pq::encode(*cb, vector);                  // vector: 384 floats
//   auto hits = pq::load_codes(pool, {}, query, *cb, 10);       // nearest first
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/payloads.h"
#include "util/result.h"

namespace zembra::pq {

inline constexpr std::size_t kDim = 384;
inline constexpr std::size_t kSubspaces = 16;
inline constexpr std::size_t kSubDim = 24;
inline constexpr std::size_t kCentroids = 256;
inline constexpr std::size_t kMaxScanRows = 2'000'000;
inline constexpr int kIterations = 20;

using Vector = std::vector<float>;
using PqCode = std::array<std::uint8_t, kSubspaces>;

struct PqCandidate {
  std::int64_t chunk_id = 0;
  float distance = 0;
};

// The index of the nearest centroid by records::squared_distance (0 for none); a later one wins only when
// strictly nearer.
std::size_t nearest(const std::vector<Vector>& centroids, std::span<const float> v);

// The nearest centroid of a vector (squared Euclidean distance summed in index order over the first
// min(centroid length, vector length) floats; a later centroid wins only when strictly nearer), prepared
// once for many vectors: centroids of one length are compared with a vector 8 at a time. The centroid
// list must outlive it.
class NearestCentroid {
 public:
  explicit NearestCentroid(const std::vector<Vector>& centroids);
  std::size_t operator()(std::span<const float> v) const;
  // The distance to every centroid, in centroid order, into out[0 .. count): each the same sum, bit for
  // bit, as the plain scan's.
  void distances(std::span<const float> v, float* out) const;
  std::size_t count() const { return centroids_->size(); }

 private:
  const std::vector<Vector>* centroids_;
  std::size_t k_ = 0, dim_ = 0, blocks_ = 0;
  std::vector<float> columns_;  // per block of 8 centroids, per dimension, the 8 floats
};

// The deterministic k-means shared with the IVF cells: k' = min(n, k) centroids seeded at vectors
// min(i·step, n−1) (step = n / k' when k < n, else 1), nearest-centroid passes in input order (ties keep
// the lower index), stop as soon as no assignment changes, centroids without members keep their value,
// sums in input order in 32-bit floats. At most `max_iterations` passes.
// `stop`, when given, is asked before each pass and every 1024 vectors inside one: once it answers true
// the run ends at once and its centroids are unfinished (the caller drops them).
std::vector<Vector> kmeans(const std::vector<Vector>& vectors, std::size_t k, int max_iterations,
                           const std::function<bool()>& stop = {});

// Floats 24·m to 24·m+23 of every vector.
std::vector<Vector> collect_subvectors(const std::vector<Vector>& vectors, std::size_t m);

// One k-means of 256 centroids per sub-space in [first, end), in order: the `centroids` of a codebook.
std::vector<std::vector<Vector>> train_codebooks(const std::vector<Vector>& vectors, std::size_t first, std::size_t end,
                                                 int iterations, const std::function<bool()>& stop = {});

// Whether the codebook has the one usable shape: 16 sub-spaces of 256 centroids of 24 floats.
bool usable(const records::PQCodebook& codebook);

// Byte m = the nearest centroid of sub-space m to floats 24·m..24·m+23 (ties keep the lower index).
// `vector` has at least 384 floats and the codebook is usable (both checked by the callers).
PqCode encode(const records::PQCodebook& codebook, std::span<const float> vector);

// pq::encode prepared once for many vectors (the same codes). The codebook must outlive it.
class Encoder {
 public:
  explicit Encoder(const records::PQCodebook& codebook);
  PqCode operator()(std::span<const float> vector) const;
  // Sub-space m's distances of every centroid to floats 24·m..24·m+23 of `query` (384 floats), as
  // score_code_row sums them: table[m][c].
  void sub_distances(std::span<const float> query, std::array<float, kCentroids>* table) const;

 private:
  std::vector<NearestCentroid> subspaces_;
};

// The asymmetric distance of one `pq_codes` row; nothing when `codes` is not 16 bytes.
std::optional<PqCandidate> score_code_row(std::int64_t chunk_id, const db::Blob& codes, std::span<const float> query,
                                          const records::PQCodebook& codebook);

// Little-endian 32-bit floats, 4 bytes each; a trailing group of fewer than 4 bytes is ignored.
Vector blob_to_vector(const db::Blob& blob);

// The codebook as compact JSON text (the records' float spelling, null for a non-finite float).
std::string codebook_text(const records::PQCodebook& codebook);
// The codebook of a text, or nothing when it does not parse, is not of the usable shape, or holds
// anything but numbers where floats belong.
std::optional<records::PQCodebook> parse_codebook(std::string_view text);

// The stored codebook, or nothing (no row, NULL, a failed query, an unreadable or unusable text).
std::optional<records::PQCodebook> load_codebook(const db::DbPool& pool);

// The candidates of the given IVF cells (all codes, at most 2000000 rows, when `cells` is empty), scored
// against `query` (384 floats) and sorted by ascending distance, at most `limit`. Error: the database's text.
Result<std::vector<PqCandidate>> load_codes(const db::DbPool& pool, const std::vector<std::int64_t>& cells,
                                            std::span<const float> query, const records::PQCodebook& codebook,
                                            std::size_t limit);

}  // namespace zembra::pq
