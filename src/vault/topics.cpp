/*
 * Derives the vault's labels in stages, where a stage that finds nothing usable hands over to the
 * next. Text becomes a label through topic_keywords, which counts words in a single scan. Vectors
 * are grouped by cluster_topic_vectors, and the same centre_of and cosine_distance then pick the
 * chunk whose text stands for a group. The sample is random, so labels from that stage can differ
 * between two calls on an unchanged vault.
 */
#include "vault/topics.h"

#include <array>
#include <cmath>
#include <cstring>
#include <set>
#include <unordered_map>

#include "util/utf8.h"
#include "vault/folders.h"

namespace zembra::vault {
namespace {

// Entries must be lower case, as topic_keywords compares after lower-casing; words under 4 bytes
// need no entry because it drops them first. Adding a word means raising the 63 too, or the array
// no longer compiles.
constexpr std::array<std::string_view, 63> kStopWords = {
    "this",   "that",  "with",  "from",   "have",   "will",  "been", "their", "they",  "what",  "when",
    "where",  "which", "while", "your",   "also",   "more",  "than", "then",  "them",  "these", "those",
    "such",   "only",  "both",  "very",   "just",   "about", "after", "before", "should", "would", "could",
    "must",   "shall", "used",  "using",  "each",   "into",  "were", "there", "here",  "some",  "other",
    "time",   "like",  "make",  "know",   "take",   "come",  "give", "look",  "work",  "call",  "need",
    "feel",   "become", "keep", "show",   "hear",   "play",  "lead", "live"};

bool is_stop_word(std::string_view w) {
  for (std::string_view s : kStopWords)
    if (s == w) return true;
  return false;
}

// 1 - cos(a, b) over the first min(|a|, |b|) components; 1 when either vector has no length.
double cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  // Same direction gives 0, a right angle 1, opposite directions 2. The lengths cover the whole of
  // both vectors, so surplus components of the longer one add distance: (1, 0) against (1, 0, 1)
  // is 1 - 1/sqrt(2), about 0.29.
  double dot = 0, na = 0, nb = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) dot += static_cast<double>(a[i]) * b[i];
  for (float x : a) na += static_cast<double>(x) * x;
  for (float x : b) nb += static_cast<double>(x) * x;
  // Without this the division gives NaN, which loses every "<" test; as the first distance tried
  // it could never be beaten.
  if (na == 0 || nb == 0) return 1.0;
  return 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
}

// The component-wise mean of the members' vectors, as long as `dims`.
std::vector<float> centre_of(const std::vector<TopicVector>& items, const std::vector<std::size_t>& members,
                             std::size_t dims) {
  // Components a shorter vector lacks count as 0, since the divisor is still the number of
  // members. `members` must not be empty; both callers check that before the call.
  std::vector<double> sum(dims, 0.0);
  for (std::size_t m : members)
    for (std::size_t i = 0; i < dims && i < items[m].vector.size(); ++i) sum[i] += items[m].vector[i];
  std::vector<float> out(dims);
  for (std::size_t i = 0; i < dims; ++i) out[i] = static_cast<float>(sum[i] / static_cast<double>(members.size()));
  return out;
}

constexpr const char* kNewestFirstChunks =
    "SELECT c.content FROM document_chunks c\n"
    "JOIN documents d ON c.doc_id = d.id\n"
    "WHERE d.is_deleted = FALSE AND c.chunk_index = 0\n"
    "ORDER BY d.created_at DESC LIMIT 4";

}  // namespace

std::optional<std::string> topic_keywords(std::string_view text) {
  std::unordered_map<std::string, std::size_t> counts;
  std::vector<std::string> order;  // first appearance
  auto take = [&](std::string_view word) {
    if (word.empty()) return;
    std::string lower = utf8::to_lower(word);
    // The length is in bytes, so a word of two Cyrillic letters (4 bytes) passes while "tax" does
    // not.
    if (lower.size() < 4 || is_stop_word(lower)) return;
    // The map has no usable order, so each word is also listed at its first appearance, which
    // makes ties come out the same every time.
    if (counts[lower]++ == 0) order.push_back(std::move(lower));
  };
  std::size_t start = 0;
  bool in_word = false;
  utf8::for_each_char(text, [&](utf8::Char c, std::size_t at) {
    // Digits, punctuation and invalid bytes all end a word: "e-mail" is read as "e" and "mail",
    // and just "mail" is long enough to count.
    const bool letter = c.valid && utf8::is_alphabetic(c.code_point);
    if (letter && !in_word) {
      start = at;
      in_word = true;
    } else if (!letter && in_word) {
      take(text.substr(start, at - start));
      in_word = false;
    }
  });
  // A word that runs to the end of the text has no following character to close it.
  if (in_word) take(text.substr(start));
  if (order.empty()) return std::nullopt;
  // The strict comparison lets a later word win only with a higher count: "beta alpha alpha beta"
  // gives "Beta".
  const std::string* best = &order.front();
  for (const std::string& w : order)
    if (counts[w] > counts[*best]) best = &w;
  // The first character may take several bytes, so the split follows its size rather than one
  // byte.
  const std::size_t first = utf8::first_char(*best).size;
  return utf8::to_upper(std::string_view(*best).substr(0, first)) + best->substr(first);
}

std::vector<std::size_t> cluster_topic_vectors(const std::vector<TopicVector>& items, std::size_t k,
                                               std::size_t passes) {
  const std::size_t n = items.size();
  if (n == 0 || k == 0) return {};
  // Spreads the starting centres over the list: 10 items and k = 4 give step 2 and items 0, 2, 4
  // and 6. With k above n the index stops at the last item, so some centres start out equal.
  const std::size_t step = std::max<std::size_t>(1, n / k);
  std::vector<std::vector<float>> centres;
  for (std::size_t i = 0; i < k; ++i) centres.push_back(items[std::min(i * step, n - 1)].vector);
  std::vector<std::size_t> assignment(n, 0);
  const std::size_t dims = items.front().vector.size();
  for (std::size_t pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      double best_d = cosine_distance(items[i].vector, centres[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const double d = cosine_distance(items[i].vector, centres[c]);
        // On equal distance the lower cluster number stays; with two identical items and k = 2
        // both end in cluster 0 and cluster 1 is empty.
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
      if (best != assignment[i]) {
        assignment[i] = best;
        changed = true;
      }
    }
    // Stops early once a pass moves no item, which can already be the first pass if all items stay
    // in cluster 0.
    if (!changed) break;
    for (std::size_t c = 0; c < k; ++c) {
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < n; ++i)
        if (assignment[i] == c) members.push_back(i);
      if (!members.empty()) centres[c] = centre_of(items, members, dims);
    }
  }
  return assignment;
}

Result<std::vector<std::string>> get_topics(const db::DbPool& pool) {
  auto total = pool.query_value("SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE");
  if (!total) return std::unexpected(total.error());
  const std::int64_t docs = *total && !(*total)->is_null() ? (*total)->as_int() : 0;
  if (docs == 0) return std::vector<std::string>{};

  // Two or more indexed folders with live documents: their paths.
  std::vector<std::string> non_empty;
  // A failed folder query is no error here: the list stays empty and the later stages take over.
  if (auto folders = pool.query("SELECT path FROM indexed_folders ORDER BY path ASC")) {
    const std::string sql =
        "SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND " + under_folder_sql("source_path", 1, 2);
    for (const db::Row& row : *folders) {
      const std::string folder = row[0].as_text();
      const FolderMatch m = folder_match(folder);
      auto n = pool.query_value(sql, {m.exact, m.prefix});
      if (n && *n && (*n)->as_int() > 0) non_empty.push_back(folder);
    }
  }
  if (non_empty.size() >= 2) {
    // Keeps the first four in path order, not the four with the most documents.
    if (non_empty.size() > 4) non_empty.resize(4);
    return non_empty;
  }

  // A small vault: keywords of the newest first chunks, each once.
  if (docs <= 8) {
    auto rows = pool.query(kNewestFirstChunks);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> labels;
    std::set<std::string> seen;
    for (const db::Row& r : *rows)
      if (auto label = topic_keywords(r[0].as_text()); label && seen.insert(*label).second) labels.push_back(*label);
    if (!labels.empty()) return labels;  // at most four: four rows
  }

  // Clusters of a random sample of chunk vectors, one keyword of each cluster's representative chunk.
  std::vector<TopicVector> sample;
  // A failure, such as a missing vector table, just leaves the sample empty and leads to the last
  // stage.
  if (auto rows = pool.query(
          "SELECT v.document_chunk_id, v.embedding\n"
          "FROM vec_embeddings v\n"
          "JOIN document_chunks c ON v.document_chunk_id = c.id\n"
          "JOIN documents d ON c.doc_id = d.id\n"
          "WHERE d.is_deleted = FALSE\n"
          "ORDER BY RANDOM()\n"
          "LIMIT 200")) {
    for (const db::Row& r : *rows) {
      const db::Blob& blob = r[1].as_blob();
      // A float takes 4 bytes: a blob of 12 is three components, one of 10 is no whole vector and
      // is skipped.
      if (blob.empty() || blob.size() % 4 != 0) continue;
      TopicVector item;
      item.chunk_id = r[0].as_int();
      item.vector.resize(blob.size() / 4);
      std::memcpy(item.vector.data(), blob.data(), blob.size());  // little-endian floats, as stored
      sample.push_back(std::move(item));
    }
  }
  if (!sample.empty()) {
    // Capped at the sample size, so the starting centres are all different items.
    const std::size_t k = std::min<std::size_t>(sample.size(), 4);
    const auto assignment = cluster_topic_vectors(sample, k, 20);
    std::vector<std::string> labels;
    std::set<std::string> taken;
    const std::size_t dims = sample.front().vector.size();
    for (std::size_t c = 0; c < k; ++c) {
      std::vector<std::size_t> members;
      for (std::size_t i = 0; i < sample.size(); ++i)
        if (assignment[i] == c) members.push_back(i);
      if (members.empty()) continue;
      const auto centre = centre_of(sample, members, dims);
      // The centre is a mean with no text of its own, so the member closest to it supplies the
      // keyword.
      std::size_t rep = members.front();
      double best = cosine_distance(sample[rep].vector, centre);
      for (std::size_t m : members) {
        const double d = cosine_distance(sample[m].vector, centre);
        if (d < best) {
          best = d;
          rep = m;
        }
      }
      auto content = pool.query_value("SELECT content FROM document_chunks WHERE id = ?1", {sample[rep].chunk_id});
      // A chunk that cannot be read costs its cluster the label, not the whole call.
      if (!content || !*content || (*content)->is_null()) continue;
      if (auto label = topic_keywords((*content)->as_text()); label && taken.insert(*label).second)
        labels.push_back(*label);
    }
    if (!labels.empty()) return labels;
  }

  // The newest first chunks after all, repeats kept.
  auto rows = pool.query(kNewestFirstChunks);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> labels;
  for (const db::Row& r : *rows)
    if (auto label = topic_keywords(r[0].as_text())) labels.push_back(*label);
  return labels;
}

}  // namespace zembra::vault
