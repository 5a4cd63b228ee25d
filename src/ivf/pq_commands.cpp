/*
 * Builds a product-quantisation codebook from the stored embeddings and answers nearest-neighbour
 * queries from the resulting codes. Training reads a capped sample, runs k-means on it, codes the
 * whole table and writes codebook and codes in one transaction; search loads that codebook, has
 * the codes ranked against the query and fetches the text of each hit. Training holds its own
 * mutex for the whole run and takes the index write lock, always second, only for the write phase.
 */
#include "ivf/pq_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "ivf/index_cache.h"
#include "platform/log.h"
#include "pq/pq.h"
#include "records/json_writer.h"

namespace zembra::pq {
namespace {

constexpr std::size_t kTrainRows = 500'000;

// One training at a time: a second pq_train waits for the first.
std::mutex& training() {
  static std::mutex m;
  return m;
}

struct Row {
  std::int64_t chunk_id;
  Vector vector;
};

// Rows of vec_embeddings whose vector has exactly 384 floats.
Result<std::vector<Row>> read_rows(db::Connection& conn, const std::string& sql) {
  auto rows = conn.query(sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    Vector v = blob_to_vector(r[1].as_blob());
    if (v.size() == kDim) out.push_back({r[0].as_int(), std::move(v)});
  }
  return out;
}

}  // namespace

Result<std::string> train(const db::DbPool& pool) {
  std::lock_guard one_at_a_time(training());
  // Chunks embedded from here on are coded again inside the write transaction.
  ivf::EmbeddedWatch embedded_meanwhile;
  // The watch above has to be open before the vectors are read, or a chunk stored between the read
  // and the watch would be missed by both.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto rows = read_rows(**conn, "SELECT document_chunk_id, embedding FROM vec_embeddings LIMIT 500000");
  if (!rows) return std::unexpected(rows.error());
  // Counts the vectors that passed the length filter, not the table's rows: 300 rows of which 50
  // have another length give 250, too few to train.
  const std::size_t n = rows->size();
  if (n < kCentroids)
    return fail(fmt::format("PQ_TRAIN: need \u2265 {} embeddings to train {} centroids, have {}", kCentroids, kCentroids, n));
  std::printf("[PQ] Training PQ-16 on %zu embeddings\u2026\n", n);
  std::fflush(stdout);
  log::info("pq", "[PQ] Training PQ-16 on {} embeddings\u2026", n);

  std::vector<Vector> vectors;
  vectors.reserve(n);
  for (const Row& r : *rows) vectors.push_back(r.vector);
  records::PQCodebook codebook{train_codebooks(vectors, 0, kSubspaces, kIterations)};
  // Drops the training copies before the whole table is loaded.
  vectors.clear();

  // Every stored vector gets a code of the new codebook, not only the ones trained on: codes of an older
  // codebook would give meaningless distances against the new one.
  auto all = read_rows(**conn, "SELECT document_chunk_id, embedding FROM vec_embeddings");
  if (!all) return std::unexpected(all.error());
  std::vector<std::pair<std::int64_t, PqCode>> codes;
  codes.reserve(all->size());
  const Encoder encoder(codebook);
  for (const Row& r : *all) codes.emplace_back(r.chunk_id, encoder(r.vector));

  // The codebook and its codes become visible together.
  std::lock_guard writing(ivf::index_write_lock());
  // Taking the database's write lock up front makes a busy database fail here, before anything is
  // written.
  if (auto b = (*conn)->exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  // Each failure between BEGIN and COMMIT has to leave through this, or the transaction would stay
  // open on the connection. The result of ROLLBACK is ignored so that the caller gets the original
  // error.
  auto rollback = [&](Error e) -> Result<std::string> {
    (void)(*conn)->exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  auto stored = (*conn)->execute(
      "INSERT INTO config (key, value) VALUES ('pq16_codebook', ?1)\n         ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value,\n                                        updated_at = CURRENT_TIMESTAMP",
      {codebook_text(codebook)});
  if (!stored) return rollback(stored.error());
  // On conflict only the code is replaced, so an existing row keeps its cell_id.
  auto st = (*conn)->prepare(
      "INSERT INTO pq_codes (chunk_id, codes) VALUES (?1, ?2)\n             ON CONFLICT(chunk_id) DO UPDATE SET codes = "
      "excluded.codes");
  if (!st) return rollback(st.error());
  // Chunks whose vectors were stored while the codebook trained: their current vectors, coded now.
  if (auto noted = embedded_meanwhile.take(); !noted.empty()) {
    // Maps a chunk to its position in the list, so a chunk embedded again replaces its code there
    // and only an unknown one is appended.
    std::unordered_map<std::int64_t, std::size_t> at;
    for (std::size_t i = 0; i < codes.size(); ++i) at[codes[i].first] = i;
    for (std::int64_t id : noted) {
      auto v = (*conn)->query_value("SELECT embedding FROM vec_embeddings WHERE document_chunk_id = ?1", {id});
      if (!v) return rollback(v.error());
      if (!*v) continue;
      const Vector vec = blob_to_vector((*v)->as_blob());
      if (vec.size() != kDim) continue;
      if (auto it = at.find(id); it != at.end()) codes[it->second].second = encoder(vec);
      else codes.emplace_back(id, encoder(vec));
    }
  }
  std::size_t written = 0;
  for (const auto& [chunk, code] : codes) {
    // SQLite refuses new bindings on a statement that has run and was not reset.
    st->reset();
    if (auto b = st->bind(1, chunk); !b) return rollback(b.error());
    if (auto b = st->bind(2, db::Blob(code.begin(), code.end())); !b) return rollback(b.error());
    if (auto r = st->run(); !r) return rollback(r.error());
    ++written;
  }
  if (auto c = (*conn)->exec("COMMIT"); !c) return rollback(c.error());
  // Announced only once the commit has succeeded, and still under the index write lock.
  ivf::index_changed(pool, true);
  std::printf("[PQ] Codebook trained, %zu codes written.\n", written);
  std::fflush(stdout);
  log::info("pq", "[PQ] Codebook trained, {} codes written.", written);
  // The two numbers differ when the sample cap applies: 600000 usable vectors give 500000 trained
  // and 600000 codes.
  return fmt::format("PQ_TRAINED: {} embeddings trained, {} codes indexed.", n, written);
}

Result<std::string> search(const db::DbPool& pool, std::span<const float> query, std::int64_t top_k) {
  if (query.size() != kDim) return fail(fmt::format("PQ_SEARCH: expected {}-dim query, got {}", kDim, query.size()));
  auto codebook = load_codebook(pool);
  if (!codebook) return fail("PQ_SEARCH: codebook not found \u2014 run pq_train first");
  auto hits = load_codes(pool, {}, query, *codebook, top_k < 0 ? 0 : static_cast<std::size_t>(top_k));
  if (!hits) return std::unexpected(hits.error());
  std::string out = "[";
  for (const PqCandidate& c : *hits) {
    // The text is just the opening bracket before the first hit, so no comma precedes that one.
    if (out.size() > 1) out += ',';
    auto content = pool.query_value("SELECT content FROM document_chunks WHERE id = ?1", {c.chunk_id});
    // A failed lookup, a missing chunk or a non-text value gives null content for this hit instead
    // of failing the whole reply.
    const bool has = content && *content && (*content)->is_text();
    // JSON has no infinity or NaN, so such a distance is written as null.
    out += fmt::format(R"({{"chunk_id":{},"content":{},"distance":{}}})", c.chunk_id,
                       has ? nlohmann::json((*content)->as_text()).dump() : "null",
                       std::isfinite(c.distance) ? records::format_f32(c.distance) : "null");
  }
  out += "]";
  return out;
}

}  // namespace zembra::pq
