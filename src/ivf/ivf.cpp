/*
 * Trains the cells and codes of a database and stores them. retrain_index() first checks whether
 * enough live chunks exist and whether they have doubled since the last training, then loads
 * vectors and computes centroids, a codebook if none is stored, and codes, and only then writes it
 * all in one transaction. index_changed() after the commit makes the caches reload.
 * start_retrain() runs this in the background, one run per database, while a process-wide mutex
 * keeps any two trainings apart.
 */
#include "ivf/ivf.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "platform/log.h"
#include "ivf/index_cache.h"
#include "pq/pq.h"
#include "records/record.h"

namespace zembra::ivf {
namespace {

constexpr std::size_t kMinCells = 64, kMaxCells = 4096;

std::mutex& training() {
  static std::mutex m;
  return m;
}

}  // namespace

std::vector<std::vector<float>> kmeans(const std::vector<std::vector<float>>& vectors, std::size_t k, int max_iterations,
                                       const std::function<bool()>& stop) {
  return pq::kmeans(vectors, std::max<std::size_t>(k, 1), max_iterations, stop);
}

// The square root, cut to a whole number and held within 64 and 4096: 1000 vectors give 31, raised
// to 64; 1000000 give 1000; 20000000 give 4472, lowered to 4096.
std::size_t nlist_for(std::size_t n) {
  const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n)));
  return std::clamp(root, kMinCells, kMaxCells);
}

std::int64_t cell_of(const records::IvfCentroids& centroids, std::span<const float> vector) {
  return static_cast<std::int64_t>(pq::nearest(centroids, vector));
}

// A failed read, a missing row, a NULL and text that does not parse all give nullopt. Unlike the
// cached model, an empty list is returned as it is.
std::optional<records::IvfCentroids> load_centroids(const db::DbPool& pool) {
  auto v = pool.query_value("SELECT value FROM config WHERE key = ?1", {std::string("ivf_centroids")});
  if (!v || !*v || (*v)->is_null()) return std::nullopt;
  auto c = records::from_json<records::IvfCentroids>((*v)->as_text());
  if (!c) return std::nullopt;
  return std::move(*c);
}

namespace {
constexpr const char* kSaveSql =
    "INSERT INTO config (key, value) VALUES (?1, ?2)\n         ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
    "updated_at = CURRENT_TIMESTAMP";
}

// Takes no lock itself: a caller storing centroids or a codebook holds index_write_lock() across
// the call.
Result<void> save_config_value(const db::DbPool& pool, std::string_view key, std::string_view value) {
  auto r = pool.execute(kSaveSql, {key, value});
  if (!r) return std::unexpected(r.error());
  if (key == "ivf_centroids" || key == "pq16_codebook") index_changed(pool, true);
  return {};
}

// Accepts an optional sign and decimal digits only: "+12" gives 12, "-5" gives -5, while "", "-",
// "12a" and a number beyond 64 bits give 0, which retrain_index() treats as no marker. The plus is
// dropped because from_chars does not accept it.
std::int64_t parse_marker(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  std::string with_sign = (negative ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), v);
  if (ec != std::errc() || p != with_sign.data() + with_sign.size()) return 0;
  return v;
}

// Gives an error, a text to report, or an empty outcome when there is nothing to say: a failed
// count, too few live chunks, not yet doubled, or stopped.
Result<std::optional<std::string>> retrain_index(const db::DbPool& pool, const RetrainOptions& options) {
  std::lock_guard one_at_a_time(training());
  using Outcome = std::optional<std::string>;
  auto pause = [&](std::string_view stage) {
    if (options.pause) options.pause(stage);
  };
  pause("start");

  auto count = pool.query_value(
      "SELECT COUNT(*) FROM document_chunks c\n         JOIN documents d ON d.id = c.doc_id WHERE d.is_deleted = FALSE");
  if (!count || !*count) return Outcome{};
  const std::int64_t live = (*count)->as_int();
  if (live < options.min_chunks) return Outcome{};

  auto marker = pool.query_value("SELECT value FROM config WHERE key = ?1", {std::string("ivf_trained_at_count")});
  if (marker && *marker && !(*marker)->is_null()) {
    const std::int64_t v = parse_marker((*marker)->as_text());
    std::int64_t doubled = 0;
    // Doubling saturates instead of overflowing, so a huge marker still blocks training and a
    // negative one never does. With a marker of 1000, 1999 live chunks end here and 2000 go on.
    if (__builtin_mul_overflow(v, 2, &doubled))
      doubled = v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    if (v != 0 && live < doubled) return Outcome{};
  }

  // Chunks embedded from here on are coded again inside the write transaction.
  EmbeddedWatch embedded_meanwhile;
  auto rows = pool.query(
      "SELECT v.document_chunk_id AS id, v.embedding AS emb\n         FROM vec_embeddings v\n         JOIN document_chunks c "
      "ON c.id = v.document_chunk_id\n         JOIN documents d ON d.id = c.doc_id\n         WHERE d.is_deleted = FALSE\n"
      "         LIMIT ?1",
      {options.load_cap});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::int64_t> ids;
  std::vector<std::vector<float>> vectors;
  for (const db::Row& r : *rows) {
    std::vector<float> v = pq::blob_to_vector(r[1].as_blob());
    if (v.size() != pq::kDim) continue;
    ids.push_back(r[0].as_int());
    vectors.push_back(std::move(v));
  }
  rows->clear();
  const std::size_t n = vectors.size();
  // Checked again because live chunks may have no vector of the right size: the first check
  // counted chunks, this one usable vectors.
  if (static_cast<std::int64_t>(n) < options.min_chunks)
    return Outcome(fmt::format("IVF_SKIP: {} chunks < {} threshold", n, options.min_chunks));

  auto stopped = [&] {
    if (!options.stop || !options.stop()) return false;
    log::info("ivf", "[IVF] retraining stopped: the program is ending (nothing written)");
    return true;
  };
  const std::size_t nlist = nlist_for(n);
  const records::IvfCentroids centroids = kmeans(vectors, nlist, pq::kIterations, options.stop);
  // The training got the same stop function and may have ended early, so its centroids must not be
  // used after a stop.
  if (stopped()) return Outcome{};
  std::optional<records::PQCodebook> codebook = pq::load_codebook(pool);
  // A stored codebook is kept and only the cells are trained anew; the codebook row is then not
  // written either.
  const bool new_codebook = !codebook;
  if (new_codebook) codebook = records::PQCodebook{pq::train_codebooks(vectors, 0, pq::kSubspaces, pq::kIterations, options.stop)};
  if (stopped()) return Outcome{};

  // Everything is computed before anything is written; then one transaction makes it visible at once.
  // Every stored vector gets its code and cell, also those this run did not load (deleted documents,
  // rows beyond the load cap): codes and cells of an older index would be meaningless against this one.
  const pq::Encoder encode(*codebook);
  const pq::NearestCentroid nearest_cell(centroids);
  auto cell = [&](const std::vector<float>& v) { return static_cast<std::int64_t>(nearest_cell(v)); };
  std::vector<std::tuple<std::int64_t, pq::PqCode, std::int64_t>> coded;
  coded.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4096 == 4095 && stopped()) return Outcome{};
    coded.emplace_back(ids[i], encode(vectors[i]), cell(vectors[i]));
  }
  vectors.clear();
  {
    std::unordered_set<std::int64_t> loaded(ids.begin(), ids.end());
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare("SELECT document_chunk_id, embedding FROM vec_embeddings");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const std::int64_t id = st->column_int(0);
      // Already coded above. The rest are read row by row, so their vectors are not all in memory
      // together.
      if (loaded.contains(id)) continue;
      const std::vector<float> v = pq::blob_to_vector(st->column(1).as_blob());
      if (v.size() == pq::kDim) coded.emplace_back(id, encode(v), cell(v));
    }
  }
  pause("computed");
  if (stopped()) return Outcome{};

  // Held until after index_changed(), so the embedding task cannot code a chunk with the old model
  // between this commit and the reload mark.
  std::lock_guard writing(index_write_lock());
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // Takes SQLite's write lock at the start, so no other connection can change the vectors between
  // the reads below and the commit.
  if (auto b = (*conn)->exec("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  auto rollback = [&](Error e) -> Result<Outcome> {
    (void)(*conn)->exec("ROLLBACK");
    return std::unexpected(std::move(e));
  };
  if (auto r = (*conn)->execute(kSaveSql, {std::string("ivf_centroids"), records::to_json(centroids)}); !r) return rollback(r.error());
  if (new_codebook)
    if (auto r = (*conn)->execute(kSaveSql, {std::string("pq16_codebook"), pq::codebook_text(*codebook)}); !r)
      return rollback(r.error());
  // Chunks whose vectors were stored while this run computed: their current vectors, coded now.
  for (std::int64_t id : embedded_meanwhile.take()) {
    auto v = (*conn)->query_value("SELECT embedding FROM vec_embeddings WHERE document_chunk_id = ?1", {id});
    if (!v) return rollback(v.error());
    if (!*v) continue;
    const std::vector<float> vec = pq::blob_to_vector((*v)->as_blob());
    // The chunk may be in the list already with its older vector. Appended last, its new code
    // wins, since the upsert below runs in list order.
    if (vec.size() == pq::kDim) coded.emplace_back(id, encode(vec), cell(vec));
  }
  auto st = (*conn)->prepare(
      "INSERT INTO pq_codes (chunk_id, codes, cell_id) VALUES (?1, ?2, ?3)\n             ON CONFLICT(chunk_id) DO UPDATE "
      "SET codes = excluded.codes, cell_id = excluded.cell_id");
  if (!st) return rollback(st.error());
  for (const auto& [id, code, cell] : coded) {
    st->reset();
    if (auto b = st->bind(1, id); !b) return rollback(b.error());
    if (auto b = st->bind(2, db::Blob(code.begin(), code.end())); !b) return rollback(b.error());
    if (auto b = st->bind(3, cell); !b) return rollback(b.error());
    if (auto r = st->run(); !r) return rollback(r.error());
  }
  if (auto r = (*conn)->execute(kSaveSql, {std::string("ivf_trained_at_count"), std::to_string(n)}); !r)
    return rollback(r.error());
  pause("writing");
  if (auto c = (*conn)->exec("COMMIT"); !c) return rollback(c.error());
  // Must follow the commit: raised earlier, the generation could be noted by a loader that still
  // reads the old rows and then keeps them as current.
  index_changed(pool, true);
  return Outcome(fmt::format("IVF_TRAINED: {} chunks, {} cells", n, nlist));
}

// An empty outcome prints nothing. The flush makes the line appear at once when standard output is
// not a terminal.
void retrain_and_report(const db::DbPool& pool, const RetrainOptions& options) {
  auto r = retrain_index(pool, options);
  if (!r) {
    std::fprintf(stderr, "[IVF] retrain failed: %s\n", r.error().message.c_str());
    log::warn("ivf", "[IVF] retrain failed: {}", r.error().message);
  } else if (*r) {
    std::printf("[IVF] %s\n", (*r)->c_str());
    std::fflush(stdout);
    log::info("ivf", "[IVF] {}", **r);
  }
}

namespace {

// Per database: whether a run is under way, and whether another check was asked for meanwhile.
struct RetrainRunner {
  std::mutex m;
  bool running = false;
  bool again = false;
};

RetrainRunner& runner_of(const std::string& path) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<RetrainRunner>> runners;
  std::lock_guard lock(m);
  auto& r = runners[path];
  if (!r) r = std::make_unique<RetrainRunner>();
  return *r;
}

}  // namespace

// Returns true when this call started the run. Calls during a run return false and merge into one
// further check, which uses the options of the call that started the run; their own are dropped.
bool start_retrain(const db::DbPool& pool, platform::Runtime& rt, RetrainOptions options) {
  RetrainRunner& runner = runner_of(pool.path());
  {
    std::lock_guard lock(runner.m);
    if (runner.running) {
      runner.again = true;
      return false;
    }
    runner.running = true;
  }
  rt.spawn([&rt, &runner, pool, options = std::move(options)]() -> asio::awaitable<void> {
    co_await rt.run_blocking([&] {
      for (;;) {
        retrain_and_report(pool, options);
        // Taken only after the training, so callers are not blocked meanwhile. Reading `again` and
        // clearing `running` under one lock means a request either gets another round here or
        // starts a new run.
        std::lock_guard lock(runner.m);
        if (!runner.again) {
          runner.running = false;
          return;
        }
        runner.again = false;
      }
    });
  });
  return true;
}

}  // namespace zembra::ivf
