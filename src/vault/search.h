#pragma once
// The vault's search box: the query is embedded by the in-process sentence embedder, the chunks found by
// the hybrid retrieval (db/hybrid_search.h, top_k 10) and each hit given its document's file name, path
// and indexing device, in the retrieval's order.
//
//   auto hits = co_await vault::search(pool, "march invoices");   // Result<std::vector<VaultSearchHit>>
//   std::string json = vault::serialize_search_hits(*hits);
//
// Errors: "Embedding failed: {}" (the embedding service's text), "Citation resolution failed: {}" (the
// database's text). A hit whose chunk vanished between the retrieval and the citation statement is left
// out. Nothing is written and nothing is logged.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "records/record.h"
#include "retrieval/hybrid_search.h"
#include "util/result.h"

namespace zembra::vault {

inline constexpr std::int32_t kSearchTopK = 10;

struct VaultSearchHit {
  std::int64_t chunk_id = 0;
  std::string content;
  std::string filename;
  std::string source_path;
  std::optional<std::string> indexed_by_node_id;
  bool operator==(const VaultSearchHit&) const = default;
};
constexpr auto record_description(std::type_identity<VaultSearchHit>) {
  using namespace records;
  return record<VaultSearchHit>("VaultSearchHit", field("chunk_id", &VaultSearchHit::chunk_id),
                                field("content", &VaultSearchHit::content), field("filename", &VaultSearchHit::filename),
                                field("source_path", &VaultSearchHit::source_path),
                                field("indexed_by_node_id", &VaultSearchHit::indexed_by_node_id));
}

std::string serialize_search_hit(const VaultSearchHit& hit);
std::string serialize_search_hits(const std::vector<VaultSearchHit>& hits);  // a JSON array, in order

asio::awaitable<Result<std::vector<VaultSearchHit>>> search(db::DbPool pool, std::string query);

// The citation step alone (blocking): one statement for all hits; hits keep their order, a hit whose chunk
// has no row is left out. "Citation resolution failed: {}" when the statement fails.
Result<std::vector<VaultSearchHit>> cite(const db::DbPool& pool, std::vector<db::ChunkHit> hits);

}  // namespace zembra::vault
