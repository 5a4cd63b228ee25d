/*
 * Answers a chunk query by running a vector search and a keyword search side by side and fusing
 * the two ranked lists. vector_search first tries the codes held in memory: probed_cells picks the
 * cells, the scan gives rough candidates, rank_exactly orders them by true distance and read_texts
 * fetches the text of the winners. An absent optional on that path means "use the exact search
 * instead", while an empty list is a final answer, and the two must not be confused. Database
 * errors become empty lists on the way up, except in keyword_search_checked, which hands them to
 * its caller.
 */
#include "retrieval/hybrid_search.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ivf/index_cache.h"
#include "platform/runtime.h"
#include "pq/pq.h"
#include "records/chat.h"
#include "records/json_writer.h"
#include "retrieval/chunk_rerank.h"

namespace zembra::db {

std::string vector_json(std::span<const float> v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += records::format_f32(v[i]);
  }
  out += ']';
  return out;
}

// The join to documents filters what the k-nearest search has already picked, and the distance
// bound cuts further, so the list can be shorter than fetch_k even when more live chunks exist.
std::vector<ChunkHit> exact_vector_search(const DbPool& pool, std::span<const float> query, std::int64_t fetch_k) {
  auto rows = pool.query(
      "SELECT c.id, c.content, v.distance\n"
      "         FROM document_chunks c\n"
      "         JOIN vec_embeddings v ON c.id = v.document_chunk_id\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE v.embedding MATCH ?1 AND k = ?2 AND d.is_deleted = FALSE\n"
      "         ORDER BY v.distance",
      {vector_json(query), fetch_k});
  std::vector<ChunkHit> out;
  if (!rows) return out;
  for (const Row& r : *rows)
    if (r[2].as_real() <= kExactDistanceBound) out.push_back({r[0].as_int(), r[1].as_text()});
  return out;
}

std::size_t probe_count(std::size_t nlist) {
  // Integer division sets the switch at 40 cells: 39 / 8 = 4 gives the floor of 4, 40 / 8 = 5 is
  // taken as it is. The caps follow: 3 cells give 3, 1000 cells give 125 and then 64, and 0 cells
  // give 0.
  std::size_t n = nlist / 8 >= 5 ? nlist / 8 : 4;
  n = std::min(n, nlist);
  return std::min<std::size_t>(n, 64);
}

std::vector<std::int64_t> probed_cells(const records::IvfCentroids& centroids, std::span<const float> query,
                                       const pq::NearestCentroid* prepared) {
  std::vector<std::pair<std::size_t, float>> order;
  order.reserve(centroids.size());
  // The prepared distances fill order completely; the !prepared test in the next loop's condition
  // then keeps that loop from adding each cell a second time.
  if (prepared) {
    std::vector<float> d(centroids.size());
    prepared->distances(query, d.data());
    for (std::size_t c = 0; c < centroids.size(); ++c) order.emplace_back(c, d[c]);
  }
  for (std::size_t c = 0; !prepared && c < centroids.size(); ++c) {
    // Only the dimensions both sides have are compared, so a centroid of another length is never
    // read past its end.
    const std::size_t n = std::min(centroids[c].size(), query.size());
    float d = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = centroids[c][i] - query[i];
      d += x * x;
    }
    order.emplace_back(c, d);
  }
  // order was filled by ascending cell index, so a stable sort is what gives ties to the lower
  // index.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<std::int64_t> cells;
  const std::size_t n = probe_count(centroids.size());
  for (std::size_t i = 0; i < n && i < order.size(); ++i) cells.push_back(static_cast<std::int64_t>(order[i].first));
  return cells;
}

namespace {

// The candidates with a vector in memory, nearest first by the exact distance. Distance and order are
// those of the re-rank statement (db::hybrid_search_subquery): records::squared_distance of the stored
// floats; a distance that is not a number last; equal distances in the order its rows come, which is per
// statement of at most `per_statement` ids (in candidate order) ascending chunk id.
std::vector<std::int64_t> rank_exactly(const ivf::CodeIndex& index, std::span<const float> query,
                                       const std::vector<pq::PqCandidate>& candidates, std::size_t per_statement) {
  // statement is the number of the batch in which the re-rank statement would have read this
  // chunk; it is needed only to reproduce the order of equal distances.
  struct Ranked {
    std::size_t statement;
    std::int64_t id;
    float distance;
  };
  std::vector<Ranked> rows;
  rows.reserve(candidates.size());
  std::unordered_set<std::int64_t> seen;
  std::size_t position = 0;
  for (const auto& c : candidates) {
    if (!seen.insert(c.chunk_id).second) continue;
    // The position advances before the vector lookup, so a candidate without a vector still takes
    // up a place in its batch, as it would among the bound ids. With per_statement 2, the ids 7,
    // 3, 9, 1 fall into batches 0, 0, 1, 1.
    const std::size_t statement = position++ / per_statement;
    if (const float* v = index.vector_of(c.chunk_id))
      rows.push_back({statement, c.chunk_id, records::squared_distance(query, std::span<const float>(v, pq::kDim))});
  }
  // This first sort lays down the row order of the statements, and the stable sort after it keeps
  // that order among equal distances. The ids 7, 3, 9, 1 in batches of two, all equally far, come
  // out as 3, 7, 1, 9. Ids are unique here, so no two keys tie and an unstable sort is enough.
  std::sort(rows.begin(), rows.end(),
            [](const Ranked& a, const Ranked& b) { return std::tie(a.statement, a.id) < std::tie(b.statement, b.id); });
  std::stable_sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    if (std::isnan(a.distance)) return false;
    if (std::isnan(b.distance)) return true;
    return a.distance < b.distance;
  });
  std::vector<std::int64_t> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

// The texts of the first k ranked chunks that still exist in a live document (a vanished one is
// skipped and the next one read). Any database failure gives the empty list.
std::vector<ChunkHit> read_texts(Connection& conn, const std::vector<std::int64_t>& ranked, std::size_t k,
                                 std::size_t per_statement) {
  std::vector<ChunkHit> out;
  std::size_t next = 0;
  while (out.size() < k && next < ranked.size()) {
    // Asks for just as many texts as are still wanted. With k = 20 and 200 ranked ids the first
    // round reads 20; if 3 of those have vanished, the next reads 3 from position 20. n is at
    // least 1 in each round, so the loop ends.
    const std::size_t n = std::min({k - out.size(), ranked.size() - next, per_statement});
    std::string sql =
        "SELECT c.id, c.content\n"
        "         FROM document_chunks c\n"
        "         JOIN documents d ON c.doc_id = d.id\n"
        "         WHERE d.is_deleted = FALSE AND c.id IN (" +
        numbered_parameters(n) + ')';
    auto st = conn.prepare(sql);
    if (!st) return {};
    for (std::size_t i = 0; i < n; ++i)
      if (!st->bind(static_cast<int>(i + 1), ranked[next + i])) return {};
    // An IN list does not return rows in the order of its ids, so the texts are collected by id
    // first and then emitted in rank order.
    std::unordered_map<std::int64_t, std::string> texts;
    for (;;) {
      // step has two layers: no value means an error, a false value means the rows are finished.
      auto more = st->step();
      if (!more) return {};
      if (!*more) break;
      texts.emplace(st->column_int(0), st->column_text(1));
    }
    for (std::size_t i = 0; i < n; ++i)
      if (auto it = texts.find(ranked[next + i]); it != texts.end()) out.push_back({it->first, std::move(it->second)});
    next += n;
  }
  return out;
}

// The candidate scan and the exact re-rank from the index in memory; nothing when the codes cannot be read.
std::optional<std::vector<ChunkHit>> search_codes(const DbPool& pool, std::span<const float> query, std::int64_t fetch_k,
                                                  const ivf::IndexModel& model) {
  // approximate_vector_search has checked that the codebook is present, so it is dereferenced
  // without a test. The pointers below stay null when the model lacks that part.
  const records::PQCodebook& codebook = *model.codebook;
  const records::IvfCentroids* centroids = model.centroids ? &*model.centroids : nullptr;
  const pq::NearestCentroid* cells_prepared = model.cells ? &*model.cells : nullptr;
  const std::size_t k = fetch_k > 0 ? static_cast<std::size_t>(fetch_k) : 0;
  // The fallback when no connection or no positive limit is available. The connection is borrowed
  // just to read the limit, in a scope of its own that ends before ivf::code_index is given the
  // pool.
  std::size_t per_statement = 999;
  {
    auto conn = pool.acquire();
    if (conn)
      if (const int limit = sqlite3_limit((*conn)->handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1); limit > 0)
        per_statement = static_cast<std::size_t>(limit);
  }
  std::vector<std::int64_t> ranked;
  {
    // codes lives only until the ranking is done; ranked holds plain ids, so the text queries
    // below run without keeping hold of the index.
    auto codes = ivf::code_index(pool);
    if (!codes) return std::nullopt;
    const std::vector<std::int64_t> cells =
        centroids ? probed_cells(*centroids, query, cells_prepared) : std::vector<std::int64_t>{};
    // The codes give approximate distances, so ten times the wanted number goes to the exact
    // ranking: a top_k of 10 makes fetch_k 20 and asks for 200 candidates.
    const auto candidates = ivf::scan_codes(**codes, cells, query, codebook, 10 * k, model.encoder ? &*model.encoder : nullptr);
    // PQ road: nothing found moves on to the exact road; the IVF road's list stands even when empty.
    if (!centroids && candidates.empty()) return std::nullopt;
    ranked = rank_exactly(**codes, query, candidates, per_statement);
  }
  auto conn = pool.acquire();
  // An empty list rather than nullopt, so vector_search does not go on to the exact search.
  if (!conn) return std::vector<ChunkHit>{};
  return read_texts(**conn, ranked, k, per_statement);
}

}  // namespace

std::optional<std::vector<ChunkHit>> approximate_vector_search(const DbPool& pool, std::span<const float> query,
                                                               std::int64_t fetch_k) {
  if (query.size() != pq::kDim) return std::nullopt;  // the candidate scan refuses such a query
  // model must stay alive until search_codes returns, because that function works through
  // references and pointers into it.
  const auto model = ivf::index_model(pool);
  if (!model->codebook) return std::nullopt;
  // IVF road: the codes of the cells nearest to the query; PQ road without centroids: every code.
  return search_codes(pool, query, fetch_k, *model);
}

std::vector<ChunkHit> vector_search(const DbPool& pool, std::span<const float> query, std::int64_t fetch_k) {
  // Tests whether a list was given, not whether it has hits: an empty list is returned as the
  // answer.
  if (auto hits = approximate_vector_search(pool, query, fetch_k)) return std::move(*hits);
  return exact_vector_search(pool, query, fetch_k);
}

// Words are cut wherever a character is neither alphabetic nor a number: don't stop-2 becomes
// "don" "t" "stop" "2". A quote in the text is a separator too, so nothing inside the quoted words
// needs escaping.
std::optional<std::string> keyword_query(std::string_view text) {
  std::string out;
  bool in_word = false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the whole character and sets c negative for ill-formed UTF-8, which
    // then separates words like punctuation does.
    U8_NEXT(text.data(), i, n, c);
    const bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                 u_charType(c) == U_DECIMAL_DIGIT_NUMBER || u_charType(c) == U_LETTER_NUMBER ||
                                 u_charType(c) == U_OTHER_NUMBER);
    // The first word opens with one quote; each later one first closes the word before it. The
    // last word is closed after the loop.
    if (keep && !in_word) out += out.empty() ? "\"" : "\" \"";
    if (keep) out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    in_word = keep;
  }
  if (out.empty()) return std::nullopt;
  out += '"';
  return out;
}

std::vector<ChunkHit> keyword_search(const DbPool& pool, std::string_view text, std::int64_t fetch_k) {
  auto hits = keyword_search_checked(pool, text, fetch_k);
  return hits ? std::move(*hits) : std::vector<ChunkHit>{};
}

Result<std::vector<ChunkHit>> keyword_search_checked(const DbPool& pool, std::string_view text, std::int64_t fetch_k) {
  std::vector<ChunkHit> out;
  auto q = keyword_query(text);
  if (!q) return out;
  // bm25 gives better matches smaller values, so ascending order puts the best first, as fuse
  // expects.
  auto rows = pool.query(
      "SELECT c.id, c.content\n"
      "         FROM fts_chunks f\n"
      "         JOIN document_chunks c ON f.rowid = c.id\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE fts_chunks MATCH ?1 AND d.is_deleted = FALSE\n"
      "         ORDER BY bm25(fts_chunks)\n"
      "         LIMIT ?2",
      {*q, fetch_k});
  if (!rows) return std::unexpected(rows.error());
  for (const Row& r : *rows) out.push_back({r[0].as_int(), r[1].as_text()});
  return out;
}

std::vector<ChunkHit> fuse(const std::vector<ChunkHit>& vector_hits, const std::vector<ChunkHit>& keyword_hits,
                           std::size_t top_k) {
  // hit points into the input lists, so text is copied only for the chunks returned. A chunk in
  // both lists takes its text from the vector list, which is walked first.
  struct Entry {
    double score = 0;
    const ChunkHit* hit = nullptr;
  };
  std::vector<Entry> entries;  // in the order the chunks were first seen
  std::unordered_map<std::int64_t, std::size_t> at;
  for (const auto* list : {&vector_hits, &keyword_hits}) {
    for (std::size_t r = 0; r < list->size(); ++r) {
      const ChunkHit& h = (*list)[r];
      auto [it, fresh] = at.try_emplace(h.chunk_id, entries.size());
      if (fresh) entries.push_back({0.0, &h});
      // Ranks count, not distances or bm25 values, which have no common scale. A chunk first in
      // one list and third in the other scores 1/61 + 1/63, about 0.0323, against 0.0164 for one
      // that is first in a single list.
      entries[it->second].score += 1.0 / (kRrfK + static_cast<double>(r) + 1.0);
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  std::vector<ChunkHit> out;
  for (std::size_t i = 0; i < entries.size() && i < top_k; ++i) out.push_back(*entries[i].hit);
  return out;
}

asio::awaitable<std::vector<ChunkHit>> hybrid_search(DbPool pool, std::string query_text,
                                                     std::vector<float> query_embedding, std::int32_t top_k) {
  using namespace asio::experimental::awaitable_operators;
  auto& rt = platform::shared_runtime();
  // Widened before doubling, so a large top_k cannot overflow 32 bits.
  const std::int64_t fetch_k = 2 * static_cast<std::int64_t>(top_k);
  // The lambdas capture by reference. The parameters are taken by value and therefore live in the
  // coroutine frame, which outlasts the suspension below; reference parameters could dangle there.
  auto vector_branch = rt.run_blocking([&] { return vector_search(pool, query_embedding, fetch_k); });
  auto keyword_branch = rt.run_blocking([&] { return keyword_search(pool, query_text, fetch_k); });
  // The results come in the order the operands are written, so index 0 is the vector list, the one
  // fuse favours on ties.
  auto both = co_await (std::move(vector_branch) && std::move(keyword_branch));
  co_return fuse(std::get<0>(both), std::get<1>(both), top_k > 0 ? static_cast<std::size_t>(top_k) : 0);
}

}  // namespace zembra::db
