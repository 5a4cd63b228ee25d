/*
 * Trains codebooks with k-means on sub-vectors, turns vectors into codes by picking the nearest
 * centroid per sub-space, and ranks stored codes against a query. The plain scan and the 8-lane
 * NearestCentroid must choose alike, so both add in index order and break ties the same way.
 * Encoding and scoring index the codebook unchecked, so it has to pass usable() first.
 * NearestCentroid and Encoder keep pointers into the centroid lists they were built from.
 */
#include "pq/pq.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <cstring>
#include <thread>

#include "records/chat.h"
#include "records/record.h"

namespace zembra::pq {

using records::squared_distance;

std::size_t nearest(const std::vector<Vector>& centroids, std::span<const float> v) {
  std::size_t best = 0;
  float best_d = 0;
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const float d = squared_distance(centroids[c], v);
    // The first centroid is taken unconditionally, so best_d needs no sentinel value.
    // NearestCentroid repeats this comparison and has to change with it.
    if (c == 0 || d < best_d) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

namespace {

// 8 floats, loaded and stored at any float alignment.
typedef float F8 __attribute__((vector_size(32), aligned(4), may_alias));

// The distances of one vector to 8 centroids at a time: lane j of block b sums, in index order, the
// squared differences to centroid 8b+j, exactly the sum squared_distance makes for that centroid.
__attribute__((target_clones("avx2", "default"))) void block_distances(const F8* columns, std::size_t blocks,
                                                                        std::size_t dim, const float* x, F8* out) {
  for (std::size_t b = 0; b < blocks; ++b) {
    const F8* col = columns + b * dim;
    F8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < dim; ++i) {
      const F8 t = col[i] - x[i];
      // Each lane belongs to one centroid and is never added to another, which keeps the scalar
      // rounding. A target with fused multiply-add could round differently and change the chosen
      // index.
      acc += t * t;
    }
    out[b] = acc;
  }
}

}  // namespace

NearestCentroid::NearestCentroid(const std::vector<Vector>& centroids) : centroids_(&centroids) {
  // Returning early leaves k_ at 0, which is how the two look-up methods know to use the plain
  // scan.
  if (centroids.empty()) return;
  const std::size_t dim = centroids[0].size();
  for (const Vector& c : centroids)
    if (c.size() != dim) return;  // mixed lengths: the plain scan
  dim_ = dim;
  k_ = centroids.size();
  // Rounds up: 10 centroids take 2 blocks, and the 6 spare lanes stay zero.
  blocks_ = (k_ + 7) / 8;
  columns_.assign(blocks_ * dim_ * 8, 0.0f);
  // Centroid 10, dimension 3 of 24 goes to ((1 * 24) + 3) * 8 + 2 = 218, so the 8 values for one
  // dimension lie side by side.
  for (std::size_t c = 0; c < k_; ++c)
    for (std::size_t i = 0; i < dim_; ++i) columns_[((c / 8) * dim_ + i) * 8 + c % 8] = centroids[c][i];
}

void NearestCentroid::distances(std::span<const float> v, float* out) const {
  // The block loop reads dim_ floats unchecked, so a shorter vector has to take the plain scan.
  if (k_ == 0 || v.size() < dim_) {
    for (std::size_t c = 0; c < centroids_->size(); ++c) out[c] = squared_distance((*centroids_)[c], v);
    return;
  }
  thread_local std::vector<float> all;
  // The kernel writes whole blocks, possibly more than the count() floats that out holds, so it
  // fills a scratch buffer first. One per thread lets threads share this object.
  all.resize(blocks_ * 8);
  // The casts rely on F8 being declared with float alignment and may_alias.
  block_distances(reinterpret_cast<const F8*>(columns_.data()), blocks_, dim_, v.data(), reinterpret_cast<F8*>(all.data()));
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k_), out);
}

std::size_t NearestCentroid::operator()(std::span<const float> v) const {
  if (k_ == 0 || v.size() < dim_) return nearest(*centroids_, v);
  thread_local std::vector<float> out;
  out.resize(blocks_ * 8);
  block_distances(reinterpret_cast<const F8*>(columns_.data()), blocks_, dim_, v.data(), reinterpret_cast<F8*>(out.data()));
  std::size_t best = 0;
  float best_d = 0;
  // Stops at k_, not at the padded size: a spare zero lane could look nearest and yield an index
  // past the list.
  for (std::size_t c = 0; c < k_; ++c) {
    const float d = out[c];
    if (c == 0 || d < best_d) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

std::vector<Vector> kmeans(const std::vector<Vector>& vectors, std::size_t k, int max_iterations,
                           const std::function<bool()>& stop) {
  const std::size_t n = vectors.size();
  const std::size_t kk = std::min(n, k);
  if (kk == 0) return {};
  // Spreads the seeds over the input: n = 1000 and k = 256 give step 3 and seeds 0, 3, .. 765.
  const std::size_t step = k < n ? n / kk : 1;
  std::vector<Vector> centroids;
  centroids.reserve(kk);
  for (std::size_t i = 0; i < kk; ++i) centroids.push_back(vectors[std::min(i * step, n - 1)]);
  std::vector<std::size_t> assignment(n, 0);
  // The assignment pass is split over threads when it is large; each vector's choice is the same as in
  // one thread, so the result does not depend on the split.
  const std::size_t work = n * kk * (centroids[0].size() + 1);
  // 2000 vectors of 24 floats with 256 centroids make 12.8 million, one thread; 100000 make 640
  // million and are split. The clamp also turns an unknown processor count of 0 into 1.
  const std::size_t threads =
      work < 20'000'000 ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<bool> stopped{false};
  auto stop_now = [&] {
    // Once true, the answer is latched and `stop` is not called again. Relaxed order is enough
    // because the flag publishes no other data.
    if (!stopped.load(std::memory_order_relaxed) && stop && stop()) stopped = true;
    return stopped.load(std::memory_order_relaxed);
  };
  std::mutex asking;  // `stop` is asked from one thread at a time
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    if (stop_now()) break;
    // Rebuilt for each pass because it holds a packed copy of the centroids, which the update
    // below makes stale.
    const NearestCentroid nearest_of(centroids);
    // Not vector<bool>, whose packed bits would make threads race on a shared byte.
    std::vector<char> changed_in(threads, 0);
    auto assign = [&](std::size_t t) {
      // Ranges are disjoint and cover every vector once, so assignment needs no lock: 10 vectors
      // over 4 threads give 0-2, 2-5, 5-7 and 7-10, ends excluded.
      const std::size_t begin = n * t / threads, end = n * (t + 1) / threads;
      for (std::size_t v = begin; v < end; ++v) {
        if ((v - begin) % 1024 == 1023) {
          std::lock_guard one(asking);
          if (stop_now()) return;
        }
        const std::size_t c = nearest_of(vectors[v]);
        if (c != assignment[v]) {
          assignment[v] = c;
          changed_in[t] = 1;
        }
      }
    };
    if (threads == 1) {
      assign(0);
    } else {
      std::vector<std::thread> pool;
      for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(assign, t);
      // The calling thread does share 0 itself; the joins must finish before changed_in and
      // assignment are read.
      assign(0);
      for (auto& th : pool) th.join();
    }
    // An interrupted pass has only part of its assignments, so no means are computed from it.
    if (stopped) break;
    const bool changed = std::find(changed_in.begin(), changed_in.end(), 1) != changed_in.end();
    if (!changed) break;
    // Summed in one thread: float addition depends on order, so per-thread sums would tie the
    // result to the thread count.
    std::vector<Vector> sums(kk);
    std::vector<std::size_t> counts(kk, 0);
    for (std::size_t v = 0; v < n; ++v) {
      Vector& s = sums[assignment[v]];
      if (s.empty()) s.assign(centroids[assignment[v]].size(), 0.0f);
      const std::size_t len = std::min(s.size(), vectors[v].size());
      for (std::size_t i = 0; i < len; ++i) s[i] += vectors[v][i];
      ++counts[assignment[v]];
    }
    for (std::size_t c = 0; c < kk; ++c) {
      // Avoids dividing by zero, and sums[c] is still empty here, so moving it would wipe the
      // centroid.
      if (counts[c] == 0) continue;
      const float count = static_cast<float>(counts[c]);
      for (float& x : sums[c]) x /= count;
      centroids[c] = std::move(sums[c]);
    }
  }
  return centroids;
}

std::vector<Vector> collect_subvectors(const std::vector<Vector>& vectors, std::size_t m) {
  std::vector<Vector> out;
  out.reserve(vectors.size());
  // Each vector needs at least (m + 1) * 24 floats, as the iterators are not checked; m = 2 takes
  // floats 48 to 71.
  for (const Vector& v : vectors) out.emplace_back(v.begin() + static_cast<std::ptrdiff_t>(m * kSubDim),
                                                   v.begin() + static_cast<std::ptrdiff_t>((m + 1) * kSubDim));
  return out;
}

std::vector<std::vector<Vector>> train_codebooks(const std::vector<Vector>& vectors, std::size_t first, std::size_t end,
                                                 int iterations, const std::function<bool()>& stop) {
  std::vector<std::vector<Vector>> books;
  for (std::size_t m = first; m < end; ++m) {
    if (stop && stop()) break;
    // Fewer than 256 vectors give a shorter book, which usable() rejects. A stop inside kmeans
    // still adds the unfinished book, so the number of books does not prove completion.
    books.push_back(kmeans(collect_subvectors(vectors, m), kCentroids, iterations, stop));
  }
  return books;
}

bool usable(const records::PQCodebook& codebook) {
  if (codebook.centroids.size() != kSubspaces) return false;
  for (const auto& book : codebook.centroids) {
    if (book.size() != kCentroids) return false;
    for (const auto& c : book)
      if (c.size() != kSubDim) return false;
  }
  return true;
}

PqCode encode(const records::PQCodebook& codebook, std::span<const float> vector) {
  // With 256 centroids the index is at most 255, so the narrowing cast loses nothing.
  PqCode code{};
  for (std::size_t m = 0; m < kSubspaces; ++m)
    code[m] = static_cast<std::uint8_t>(nearest(codebook.centroids[m], vector.subspan(m * kSubDim, kSubDim)));
  return code;
}

Encoder::Encoder(const records::PQCodebook& codebook) {
  subspaces_.reserve(codebook.centroids.size());
  // Packs the centroids once; later changes to the codebook would not reach the packed copy.
  for (const auto& book : codebook.centroids) subspaces_.emplace_back(book);
}

void Encoder::sub_distances(std::span<const float> query, std::array<float, kCentroids>* table) const {
  // `table` needs one row per sub-space. A code can then be scored by adding up table[m][code[m]],
  // 16 look-ups instead of 384 squared differences.
  for (std::size_t m = 0; m < subspaces_.size(); ++m) subspaces_[m].distances(query.subspan(m * kSubDim, kSubDim), table[m].data());
}

PqCode Encoder::operator()(std::span<const float> vector) const {
  PqCode code{};
  for (std::size_t m = 0; m < kSubspaces; ++m)
    code[m] = static_cast<std::uint8_t>(subspaces_[m](vector.subspan(m * kSubDim, kSubDim)));
  return code;
}

std::optional<PqCandidate> score_code_row(std::int64_t chunk_id, const db::Blob& codes, std::span<const float> query,
                                          const records::PQCodebook& codebook) {
  // This check keeps codes[m] in range. A byte cannot exceed 255, so it fits any usable book.
  if (codes.size() != kSubspaces) return std::nullopt;
  float distance = 0;
  for (std::size_t m = 0; m < kSubspaces; ++m)
    distance += squared_distance(codebook.centroids[m][codes[m]], query.subspan(m * kSubDim, kSubDim));
  return PqCandidate{chunk_id, distance};
}

Vector blob_to_vector(const db::Blob& blob) {
  Vector v(blob.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Shifts make the result independent of the host's byte order: 00 00 80 3F becomes 0x3F800000,
    // which is 1.0.
    const std::uint32_t bits = static_cast<std::uint32_t>(blob[4 * i]) | (static_cast<std::uint32_t>(blob[4 * i + 1]) << 8) |
                               (static_cast<std::uint32_t>(blob[4 * i + 2]) << 16) |
                               (static_cast<std::uint32_t>(blob[4 * i + 3]) << 24);
    std::memcpy(&v[i], &bits, 4);
  }
  return v;
}

std::string codebook_text(const records::PQCodebook& codebook) { return records::to_json(codebook); }

std::optional<records::PQCodebook> parse_codebook(std::string_view text) {
  auto cb = records::from_json<records::PQCodebook>(text);
  if (!cb || !usable(*cb)) return std::nullopt;
  return std::move(*cb);
}

std::optional<records::PQCodebook> load_codebook(const db::DbPool& pool) {
  auto v = pool.query_value("SELECT value FROM config WHERE key = 'pq16_codebook'");
  // The order matters, as each test dereferences what the one before it established.
  if (!v || !*v || (*v)->is_null()) return std::nullopt;
  return parse_codebook((*v)->as_text());
}

Result<std::vector<PqCandidate>> load_codes(const db::DbPool& pool, const std::vector<std::int64_t>& cells,
                                            std::span<const float> query, const records::PQCodebook& codebook,
                                            std::size_t limit) {
  // Both checks come before a connection is taken, and scoring relies on them for its unchecked
  // indexing.
  if (query.size() != kDim) return fail("PQ query must have 384 floats, got " + std::to_string(query.size()));
  if (!usable(codebook)) return fail("PQ codebook is not 16 x 256 x 24");
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  std::string sql;
  if (cells.empty()) {
    // The number repeats kMaxScanRows, so change both together. It caps rows read, before scoring,
    // whereas `limit` caps the results.
    sql = "SELECT chunk_id, codes FROM pq_codes LIMIT 2000000";
  } else {
    // One placeholder per cell, joined by "," without spaces; the ids are bound, never spliced in.
    sql = "SELECT chunk_id, codes FROM pq_codes WHERE cell_id IN (";
    for (std::size_t i = 0; i < cells.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
  }
  auto st = (*conn)->prepare(sql);
  if (!st) return std::unexpected(st.error());
  // Bind positions start at 1, hence i + 1.
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), cells[i]); !b) return std::unexpected(b.error());
  std::vector<PqCandidate> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const db::Value codes = st->column(1);
    // A value of the wrong type or size drops only its row, not the whole query.
    if (!codes.is_blob()) continue;
    if (auto c = score_code_row(st->column_int(0), codes.as_blob(), query, codebook)) out.push_back(*c);
  }
  // "Strictly less"; unordered distances (NaN) compare as equal to everything, so they sort last-ish
  // without breaking the ordering requirement.
  std::stable_sort(out.begin(), out.end(), [](const PqCandidate& a, const PqCandidate& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    // A number comes before any NaN and two NaNs tie: NaN, 2, 1 sorts to 1, 2, NaN.
    if (an || bn) return !an && bn;
    return a.distance < b.distance;
  });
  // Cut only after sorting, so the nearest ones remain.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace zembra::pq
