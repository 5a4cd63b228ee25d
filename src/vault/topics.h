#pragma once
// A handful of short labels that say what the vault is about, for the vault page, from the cheapest
// source that has an answer: the paths of the non-empty indexed folders (two or more), else keywords of
// the newest documents' first chunks (at most 8 live documents), else keywords of representative chunks
// of up to four clusters of a random sample of chunk vectors, else the newest first chunks after all.
//
//   auto labels = vault::get_topics(pool);                 // ["C:\\Legal", "C:\\Notes"] or ["Invoice", ...]
//   vault::topic_keywords("Invoice INVOICE invoices");     // "Invoice"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::vault {

// The most frequent word of at least 4 bytes that is not a stop word (words are runs of alphabetic
// characters, lower-cased), with its first character upper-cased; nothing when there is none. Among
// words of equal count the one met first wins.
std::optional<std::string> topic_keywords(std::string_view text);

struct TopicVector {
  std::int64_t chunk_id = 0;
  std::vector<float> vector;
};

// k-means over cosine distance: starting centres are the items at i * (n / k), every item starts in
// cluster 0, at most `passes` passes, empty clusters keep their centre. The cluster of each item, in order.
std::vector<std::size_t> cluster_topic_vectors(const std::vector<TopicVector>& items, std::size_t k,
                                               std::size_t passes = 20);

// Fails on the database's message when the document count or a newest-chunk read fails.
Result<std::vector<std::string>> get_topics(const db::DbPool& pool);

}  // namespace zembra::vault
