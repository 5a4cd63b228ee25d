/*
 * Keeps one parsed model and one copy of the codes and vectors per database path, and serves
 * searches from them. Two generation counters decide freshness: index_changed() raises them, and a
 * copy is current only while the generation noted at its load equals the counter. Readers get a
 * shared pointer or a CodeView, which holds the copy's read lock; chunk_coded() edits the copy
 * alone, or queues the chunk while a load runs. Locks are taken in the order build, m, then the
 * copy's rw. The embedding watches have a list and a mutex of their own.
 */
#include "ivf/index_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <string>

#include <sqlite3.h>

#include "records/record.h"
#include "records/row.h"

namespace zembra::ivf {
namespace {

// The generations start at 1 and the loaded marks at 0, so a new slot is out of date until its
// first load. The generations are atomics outside m, so a change can be announced without waiting
// for m.
struct Slot {
  std::atomic<std::uint64_t> model_generation{1};
  std::atomic<std::uint64_t> codes_generation{1};
  std::mutex m;  // guards the fields below
  std::shared_ptr<const IndexModel> model;
  std::uint64_t model_loaded = 0;
  std::mutex build;  // one code load at a time per database
  std::shared_ptr<CodeIndex> codes;
  std::uint64_t codes_loaded = 0;
  // While a load runs: the chunks coded meanwhile, applied to the loaded copy before it is used (a
  // chunk the load read already is applied again: the same result).
  bool loading = false;
  std::vector<CodedChunk> pending;
};

// Pools with the same path share one slot. Slots are never erased, so the returned reference stays
// valid after the map's mutex is released, also while other paths are added.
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
    // An empty list counts as no centroids, so no cell search is built over zero cells.
    if (c && !c->empty()) model.centroids = std::move(*c);
  }
  return model;
}

std::shared_ptr<const IndexModel> model_through(Slot& s, db::Connection& conn) {
  // Taken before the rows are read: if index_changed() comes during the read, the model is stored
  // under the old number and the next use reads again. Taken afterwards, the number could mark old
  // rows as current.
  const std::uint64_t generation = s.model_generation.load();
  {
    std::lock_guard lock(s.m);
    if (s.model && s.model_loaded == generation) return s.model;
  }
  auto read = read_model(conn);
  // The caller gets an empty model that is not stored, so the next call tries again.
  if (!read) return std::make_shared<const IndexModel>();
  auto prepared = std::make_shared<IndexModel>(std::move(*read));
  // Built only now that the model sits in its final shared object, because both point into it.
  if (prepared->codebook) prepared->encoder.emplace(*prepared->codebook);
  if (prepared->centroids) prepared->cells.emplace(*prepared->centroids);
  std::shared_ptr<const IndexModel> model = std::move(prepared);
  std::lock_guard lock(s.m);
  s.model = model;
  s.model_loaded = generation;
  return model;
}

// The sets of the open watches. One mutex guards both the list and the contents of the sets; the
// weak pointers leave each set owned by its watch.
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

namespace {

float* vector_at(CodeIndex& index, std::uint32_t slot) {
  return index.vectors[slot / CodeIndex::kBlock].get() + (slot % CodeIndex::kBlock) * pq::kDim;
}

// Slots rise and are never taken back. Blocks are separate allocations, so growing the outer
// vector moves no stored floats. With one full block, 1024 == 1 * 1024 adds a second and slot 1024
// is its first vector. A new block is uninitialised, so has_vector must be checked before its
// floats are read.
std::uint32_t new_slot(CodeIndex& index) {
  if (index.slots_used == index.vectors.size() * CodeIndex::kBlock)
    index.vectors.push_back(std::make_unique_for_overwrite<float[]>(CodeIndex::kBlock * pq::kDim));
  return index.slots_used++;
}

// Fills the gap with the last element in both arrays, so ids and codes stay paired: 5, 9, 12
// without 5 becomes 12, 9. The entry keeps its cell number, which apply() needs when the chunk
// brings no new one.
void leave_cell(CodeIndex& index, const CodeIndex::Entry& entry, std::int64_t chunk_id) {
  if (!entry.cell) return;
  auto it = index.cells.find(*entry.cell);
  if (it == index.cells.end()) return;
  auto& cell = it->second;
  auto at = std::find(cell.chunk_ids.begin(), cell.chunk_ids.end(), chunk_id);
  if (at == cell.chunk_ids.end()) return;
  const auto i = at - cell.chunk_ids.begin();
  cell.chunk_ids[i] = cell.chunk_ids.back();
  cell.codes[i] = cell.codes.back();
  cell.chunk_ids.pop_back();
  cell.codes.pop_back();
}

// Adds one chunk to the copy or updates it there. The caller must be the copy's only user:
// chunk_coded() holds rw alone, and a load applies its queue before the copy is visible to others.
void apply(CodeIndex& index, const CodedChunk& chunk) {
  auto it = index.entries.find(chunk.chunk_id);
  auto row = std::lower_bound(index.chunk_ids.begin(), index.chunk_ids.end(), chunk.chunk_id);
  // Kept as a number because the insert below invalidates the iterator. Both arrays take the chunk
  // at the same place: id 7 goes into 3, 5, 9 at position 2.
  const auto at = static_cast<std::size_t>(row - index.chunk_ids.begin());
  if (it == index.entries.end()) {
    if (!chunk.code) return;  // no code row: not a candidate
    index.chunk_ids.insert(row, chunk.chunk_id);
    index.codes.insert(index.codes.begin() + static_cast<std::ptrdiff_t>(at), *chunk.code);
    it = index.entries.emplace(chunk.chunk_id, CodeIndex::Entry{std::nullopt, new_slot(index), false}).first;
  } else {
    // Done even when the cell stays the same: the cell holds its own copy of the code, and the
    // chunk is put back below with the current one.
    leave_cell(index, it->second, chunk.chunk_id);
    if (chunk.code) index.codes[at] = *chunk.code;
  }
  CodeIndex::Entry& entry = it->second;
  if (chunk.cell) entry.cell = *chunk.cell;
  if (entry.cell) {
    auto& cell = index.cells[*entry.cell];
    cell.chunk_ids.push_back(chunk.chunk_id);
    cell.codes.push_back(index.codes[at]);
  }
  // A vector of another length clears the flag, so the slot's older floats are no longer handed
  // out.
  entry.has_vector = chunk.vector.size() == pq::kDim;
  if (entry.has_vector) std::memcpy(vector_at(index, entry.slot), chunk.vector.data(), pq::kDim * sizeof(float));
}

constexpr std::size_t kStopEvery = 1024;  // rows read between two asks of a load's stop check

// Every code row and the vectors of the coded chunks, read in one transaction (one state of the
// database). A load ended by `stop` gives an error and keeps nothing.
Result<std::shared_ptr<CodeIndex>> read_codes(const db::DbPool& pool, const std::function<bool()>& stop) {
  const auto stopped = [] { return std::unexpected(Error{"the load of the index was stopped"}); };
  std::size_t rows = 0;
  const auto ask = [&] { return stop && rows++ % kStopEvery == 0 && stop(); };
  static std::atomic<std::uint64_t> loads{0};
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  auto index = std::make_shared<CodeIndex>();
  index->load_number = ++loads;
  {
    auto st = (*conn)->prepare("SELECT chunk_id, codes, cell_id FROM pq_codes");
    if (!st) return std::unexpected(st.error());
    bool ascending = true;
    for (;;) {
      if (ask()) return stopped();
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      sqlite3_stmt* raw = st->handle();
      // Only a blob of exactly kSubspaces bytes passes, which the fixed-size copy below relies on.
      // Other rows appear nowhere in the index.
      if (sqlite3_column_type(raw, 1) != SQLITE_BLOB || sqlite3_column_bytes(raw, 1) != static_cast<int>(pq::kSubspaces))
        continue;
      const std::int64_t id = sqlite3_column_int64(raw, 0);
      pq::PqCode code;
      std::memcpy(code.data(), sqlite3_column_blob(raw, 1), code.size());
      // The query has no ORDER BY, so the order is checked: 3, 7, 5 clears the flag at 5. The
      // binary search in apply() needs ascending ids.
      if (!index->chunk_ids.empty() && id <= index->chunk_ids.back()) ascending = false;
      index->chunk_ids.push_back(id);
      index->codes.push_back(code);
      CodeIndex::Entry entry{std::nullopt, new_slot(*index), false};
      if (sqlite3_column_type(raw, 2) != SQLITE_NULL) {
        entry.cell = sqlite3_column_int64(raw, 2);
        auto& cell = index->cells[*entry.cell];
        cell.chunk_ids.push_back(id);
        cell.codes.push_back(code);
      }
      index->entries.emplace(id, entry);
    }
    if (!ascending) {  // not the table's rowid order after all: put it in chunk id order
      std::vector<std::size_t> order(index->chunk_ids.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorts positions and rebuilds both arrays from them, so each id keeps its code. Entries and
      // cells do not refer to these positions and need no change.
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return index->chunk_ids[a] < index->chunk_ids[b]; });
      std::vector<std::int64_t> ids;
      std::vector<pq::PqCode> codes;
      for (std::size_t i : order) {
        ids.push_back(index->chunk_ids[i]);
        codes.push_back(index->codes[i]);
      }
      index->chunk_ids = std::move(ids);
      index->codes = std::move(codes);
    }
  }
  if (!index->entries.empty()) {
    auto st = (*conn)->prepare("SELECT document_chunk_id, embedding FROM vec_embeddings");
    if (!st) return std::unexpected(st.error());
    rows = 0;
    for (;;) {
      if (ask()) return stopped();
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      sqlite3_stmt* raw = st->handle();
      auto it = index->entries.find(sqlite3_column_int64(raw, 0));
      if (it == index->entries.end()) continue;
      const void* blob = sqlite3_column_blob(raw, 1);
      if (sqlite3_column_bytes(raw, 1) != static_cast<int>(pq::kDim * sizeof(float)) || blob == nullptr) continue;
      // Little-endian 32-bit floats, as the re-rank statement reads them.
      const std::vector<float> v = records::floats_from_blob(blob, pq::kDim * sizeof(float));
      std::memcpy(vector_at(*index, it->second.slot), v.data(), pq::kDim * sizeof(float));
      it->second.has_vector = true;
    }
  }
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return index;
}

}  // namespace

// The pointer leads into the copy: use it only while the CodeView is held, since an in-place
// update may overwrite the slot.
const float* CodeIndex::vector_of(std::int64_t chunk_id) const {
  auto it = entries.find(chunk_id);
  if (it == entries.end() || !it->second.has_vector) return nullptr;
  return vectors[it->second.slot / kBlock].get() + (it->second.slot % kBlock) * pq::kDim;
}

// The index must not be null. index_ is declared before lock_, so the copy outlives the unlocking,
// and a view keeps a replaced copy alive until it ends.
CodeView::CodeView(std::shared_ptr<const CodeIndex> index) : index_(std::move(index)), lock_(index_->rw) {}

namespace {

// The copy of this database, loaded when missing or out of date (one load at a time: a second caller
// waits for the first and takes its copy). `loaded` tells whether this call read it.
Result<CodeView> code_index_loading(const db::DbPool& pool, const std::function<bool()>& stop, bool* loaded) {
  Slot& s = slot_of(pool);
  auto current = [&]() -> std::shared_ptr<const CodeIndex> {
    std::lock_guard lock(s.m);
    if (s.codes && s.codes_loaded == s.codes_generation.load()) return s.codes;
    return nullptr;
  };
  if (auto c = current()) return CodeView(std::move(c));
  std::lock_guard building(s.build);
  // Asked again under the build lock, because the load this caller waited for may have supplied
  // the copy.
  if (auto c = current()) return CodeView(std::move(c));
  const std::uint64_t generation = s.codes_generation.load();
  {
    std::lock_guard lock(s.m);
    s.codes.reset();  // out of date: its memory goes before the new copy is read
    // Set before the read begins, so a chunk committed after the read's snapshot is queued and not
    // missed.
    s.loading = true;
    s.pending.clear();
  }
  if (loaded) *loaded = true;
  auto read = read_codes(pool, stop);
  std::shared_ptr<const CodeIndex> done;
  {
    std::lock_guard lock(s.m);
    s.loading = false;
    if (read) {
      // Replayed in arrival order, so a chunk's last state wins. Ending the load and publishing
      // the copy share one hold of s.m, so no chunk falls between queue and copy.
      for (const CodedChunk& chunk : s.pending) apply(**read, chunk);
      s.codes = *read;
      s.codes_loaded = generation;
      done = *read;
    }
    // After a failed load the queue can go too: its chunks were already committed, so the next
    // load reads them from the database.
    s.pending.clear();
  }
  if (!read) return std::unexpected(read.error());
  return CodeView(std::move(done));
}

}  // namespace

Result<CodeView> code_index(const db::DbPool& pool) { return code_index_loading(pool, {}, nullptr); }

// The view made here ends with the inner lambda, before `done` is called, so it does not hold up
// in-place updates. `done` gets false when the load stopped or failed, when no codebook is stored,
// or when another caller had loaded the codes. The runtime must outlive the task.
void start_warm_up(const db::DbPool& pool, platform::Runtime& rt, WarmUpOptions options) {
  rt.spawn([&rt, pool, options = std::move(options)]() -> asio::awaitable<void> {
    const bool loaded = co_await rt.run_blocking([&] {
      if (options.stop && options.stop()) return false;
      if (!index_model(pool)->codebook) return false;  // no codebook: searches take the exact road
      bool read = false;
      auto view = code_index_loading(pool, options.stop, &read);
      return view.has_value() && read;
    });
    if (options.done) options.done(loaded);
  });
}

// The edit waits for open views while holding s.m, so a long-lived view also delays other calls
// for the same database.
void chunk_coded(const db::DbPool& pool, const CodedChunk& chunk) {
  Slot& s = slot_of(pool);
  std::lock_guard lock(s.m);
  if (s.loading) {
    s.pending.push_back(chunk);
    return;
  }
  if (!s.codes || s.codes_loaded != s.codes_generation.load()) return;  // the next use loads it all
  std::unique_lock writing(s.codes->rw);
  apply(*s.codes, chunk);
}

// Codes depend on the model, so their generation rises in both cases. The model's goes first:
// whoever sees the new codes generation also sees the new model generation.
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

// Empties the set, so a second call gives only ids noted since. An id noted several times comes
// once, in no defined order.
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

// Scoring a code takes one table lookup per sub-space instead of arithmetic on whole vectors. A
// cell missing from the index adds nothing; a cell given twice is scored twice, so pass distinct
// ids. The caller holds the CodeView throughout.
std::vector<pq::PqCandidate> scan_codes(const CodeIndex& index, const std::vector<std::int64_t>& cells,
                                        std::span<const float> query, const records::PQCodebook& codebook,
                                        std::size_t limit, const pq::Encoder* prepared) {
  // The sub-distance of every centroid to the query's sub-vector, computed as score_code_row does; a
  // code's distance is then the sum of its 16 entries in sub-space order.
  std::vector<std::array<float, pq::kCentroids>> table(pq::kSubspaces);
  if (prepared) {
    prepared->sub_distances(query, table.data());
  } else {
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
  }
  struct Scored {
    float distance;
    std::int64_t chunk_id;  // equal distances: the table's order
  };
  std::vector<Scored> scored;
  auto sweep = [&](const std::int64_t* ids, const pq::PqCode* codes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const pq::PqCode& code = codes[i];
      float d = 0;
      for (std::size_t m = 0; m < pq::kSubspaces; ++m) d += table[m][code[m]];
      scored.push_back({d, ids[i]});
    }
  };
  if (cells.empty()) {
    const std::size_t n = std::min(index.codes.size(), pq::kMaxScanRows);
    scored.reserve(n);
    sweep(index.chunk_ids.data(), index.codes.data(), n);
  } else {
    for (std::int64_t cell : cells)
      if (auto it = index.cells.find(cell); it != index.cells.end())
        sweep(it->second.chunk_ids.data(), it->second.codes.data(), it->second.codes.size());
  }
  // NaN has its own rule because a plain < would break the strict ordering the sort requires.
  // Distances 0.5 (chunk 9), 0.5 (chunk 4) and NaN come out as 4, 9, NaN. The tie on chunk id
  // makes the result independent of the order inside a cell.
  auto nearer = [](const Scored& a, const Scored& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    return a.chunk_id < b.chunk_id;
  };
  // Only the places returned are sorted: limit 10 with 4 scored codes keeps 4, and limit 0 gives
  // an empty list.
  const std::size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), nearer);
  std::vector<pq::PqCandidate> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back({scored[i].chunk_id, scored[i].distance});
  return out;
}

}  // namespace zembra::ivf
