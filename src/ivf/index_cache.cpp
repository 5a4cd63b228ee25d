#include "ivf/index_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include "records/record.h"

namespace zembra::ivf {
namespace {

struct Slot {
  std::atomic<std::uint64_t> model_generation{1};
  std::atomic<std::uint64_t> codes_generation{1};
  std::mutex m;  // guards the fields below
  std::shared_ptr<const IndexModel> model;
  std::uint64_t model_loaded = 0;
  std::mutex build;  // one code load at a time per database
  std::shared_ptr<const CodeIndex> codes;
  std::uint64_t codes_loaded = 0;
};

Slot& slot_of(const db::DbPool& pool) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<Slot>> slots;
  std::lock_guard lock(m);
  auto& s = slots[pool.path()];
  if (!s) s = std::make_unique<Slot>();
  return *s;
}

// The two config rows as the loaders read them; nothing when a read failed (then nothing is cached).
std::optional<IndexModel> read_model(db::Connection& conn) {
  IndexModel model;
  auto book = conn.query_value("SELECT value FROM config WHERE key = 'pq16_codebook'");
  if (!book) return std::nullopt;
  if (*book && !(*book)->is_null()) model.codebook = pq::parse_codebook((*book)->as_text());
  auto cells = conn.query_value("SELECT value FROM config WHERE key = ?1", {std::string("ivf_centroids")});
  if (!cells) return std::nullopt;
  if (*cells && !(*cells)->is_null()) {
    auto c = records::from_json<records::IvfCentroids>((*cells)->as_text());
    if (c && !c->empty()) model.centroids = std::move(*c);
  }
  return model;
}

std::shared_ptr<const IndexModel> model_through(Slot& s, db::Connection& conn) {
  const std::uint64_t generation = s.model_generation.load();
  {
    std::lock_guard lock(s.m);
    if (s.model && s.model_loaded == generation) return s.model;
  }
  auto read = read_model(conn);
  if (!read) return std::make_shared<const IndexModel>();
  auto model = std::make_shared<const IndexModel>(std::move(*read));
  std::lock_guard lock(s.m);
  s.model = model;
  s.model_loaded = generation;
  return model;
}

struct Watches {
  std::mutex m;
  std::list<std::weak_ptr<std::unordered_set<std::int64_t>>> open;
};
Watches& watches() {
  static Watches w;
  return w;
}

}  // namespace

std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool, db::Connection& conn) {
  return model_through(slot_of(pool), conn);
}

std::shared_ptr<const IndexModel> index_model(const db::DbPool& pool) {
  Slot& s = slot_of(pool);
  {
    std::lock_guard lock(s.m);
    if (s.model && s.model_loaded == s.model_generation.load()) return s.model;
  }
  auto conn = pool.acquire();
  if (!conn) return std::make_shared<const IndexModel>();
  return model_through(s, **conn);
}

Result<std::shared_ptr<const CodeIndex>> code_index(const db::DbPool& pool) {
  Slot& s = slot_of(pool);
  std::lock_guard building(s.build);
  const std::uint64_t generation = s.codes_generation.load();
  {
    std::lock_guard lock(s.m);
    if (s.codes && s.codes_loaded == generation) return s.codes;
  }
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare("SELECT chunk_id, codes, cell_id FROM pq_codes");
  if (!st) return std::unexpected(st.error());
  auto index = std::make_shared<CodeIndex>();
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    const db::Value codes = st->column(1);
    if (!codes.is_blob() || codes.as_blob().size() != pq::kSubspaces) continue;
    const auto at = static_cast<std::uint32_t>(index->chunk_ids.size());
    index->chunk_ids.push_back(st->column_int(0));
    pq::PqCode code;
    std::memcpy(code.data(), codes.as_blob().data(), code.size());
    index->codes.push_back(code);
    if (!st->column_is_null(2)) {
      auto& cell = index->cells[st->column_int(2)];
      cell.chunk_ids.push_back(index->chunk_ids.back());
      cell.codes.push_back(code);
      cell.order.push_back(at);
    }
  }
  std::shared_ptr<const CodeIndex> done = std::move(index);
  std::lock_guard lock(s.m);
  s.codes = done;
  s.codes_loaded = generation;
  return done;
}

void index_changed(const db::DbPool& pool, bool model) {
  Slot& s = slot_of(pool);
  if (model) s.model_generation.fetch_add(1);
  s.codes_generation.fetch_add(1);
}

std::mutex& index_write_lock() {
  static std::mutex m;
  return m;
}

EmbeddedWatch::EmbeddedWatch() : ids_(std::make_shared<std::unordered_set<std::int64_t>>()) {
  std::lock_guard lock(watches().m);
  watches().open.push_back(ids_);
}

EmbeddedWatch::~EmbeddedWatch() {
  std::lock_guard lock(watches().m);
  watches().open.remove_if([&](const auto& w) { return w.expired() || w.lock() == ids_; });
}

std::vector<std::int64_t> EmbeddedWatch::take() {
  std::lock_guard lock(watches().m);
  std::vector<std::int64_t> out(ids_->begin(), ids_->end());
  ids_->clear();
  return out;
}

void note_embedded(std::int64_t chunk_id) {
  std::lock_guard lock(watches().m);
  for (const auto& w : watches().open)
    if (auto ids = w.lock()) ids->insert(chunk_id);
}

std::vector<pq::PqCandidate> scan_codes(const CodeIndex& index, const std::vector<std::int64_t>& cells,
                                        std::span<const float> query, const records::PQCodebook& codebook,
                                        std::size_t limit) {
  // The sub-distance of every centroid to the query's sub-vector, computed as score_code_row does; a
  // code's distance is then the sum of its 16 entries in sub-space order.
  std::vector<std::array<float, pq::kCentroids>> table(pq::kSubspaces);
  for (std::size_t m = 0; m < pq::kSubspaces; ++m)
    for (std::size_t c = 0; c < pq::kCentroids; ++c) {
      const auto& centroid = codebook.centroids[m][c];
      float d = 0;
      for (std::size_t i = 0; i < pq::kSubDim; ++i) {
        const float x = centroid[i] - query[m * pq::kSubDim + i];
        d += x * x;
      }
      table[m][c] = d;
    }
  struct Scored {
    float distance;
    std::uint32_t at;     // position in load order (ties)
    std::int64_t chunk_id;
  };
  std::vector<Scored> scored;
  auto sweep = [&](const std::int64_t* ids, const pq::PqCode* codes, const std::uint32_t* order, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const pq::PqCode& code = codes[i];
      float d = 0;
      for (std::size_t m = 0; m < pq::kSubspaces; ++m) d += table[m][code[m]];
      scored.push_back({d, order ? order[i] : static_cast<std::uint32_t>(i), ids[i]});
    }
  };
  if (cells.empty()) {
    const std::size_t n = std::min(index.codes.size(), pq::kMaxScanRows);
    scored.reserve(n);
    sweep(index.chunk_ids.data(), index.codes.data(), nullptr, n);
  } else {
    for (std::int64_t cell : cells)
      if (auto it = index.cells.find(cell); it != index.cells.end())
        sweep(it->second.chunk_ids.data(), it->second.codes.data(), it->second.order.data(), it->second.codes.size());
  }
  auto nearer = [](const Scored& a, const Scored& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    return a.at < b.at;
  };
  const std::size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), nearer);
  std::vector<pq::PqCandidate> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back({scored[i].chunk_id, scored[i].distance});
  return out;
}

}  // namespace zembra::ivf
