#pragma once
// The vault's search box: the query is embedded by the in-process sentence embedder, the chunks found by
// the hybrid retrieval (db/hybrid_search.h, top_k 10) and each hit given its document's file name, path
// and indexing device, in the retrieval's order.
//
//   auto answer = co_await vault::search(pool, "march invoices");   // Result<VaultSearchAnswer>
//   std::string json = vault::serialize_search_answer(*answer);     // {"hits":[...],"keyword_only":false}
//
// When the query cannot be embedded (no model yet, offline, a model that fails), the answer comes from the
// keyword index alone, in the same hit format, with `keyword_only` set: the search degrades as chat's does
// instead of failing. Errors: "Embedding failed: {}" (the embedding service's text) only when the keyword
// search fails too, "Citation resolution failed: {}" (the database's text). A hit whose chunk vanished
// between the retrieval and the citation statement is left out. Nothing is written and nothing is logged.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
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
  // A connector document whose newer text another device could not send (too large for a frame): that
  // device's node id. The text here is the earlier one.
  std::optional<std::string> too_large_from;
  bool operator==(const VaultSearchHit&) const = default;
};
constexpr auto record_description(std::type_identity<VaultSearchHit>) {
  using namespace records;
  return record<VaultSearchHit>("VaultSearchHit", field("chunk_id", &VaultSearchHit::chunk_id),
                                field("content", &VaultSearchHit::content), field("filename", &VaultSearchHit::filename),
                                field("source_path", &VaultSearchHit::source_path),
                                field("indexed_by_node_id", &VaultSearchHit::indexed_by_node_id),
                                field("too_large_from", &VaultSearchHit::too_large_from));
}

// The reply of vault_search: the hits in order, and whether they come from the keyword index alone.
struct VaultSearchAnswer {
  std::vector<VaultSearchHit> hits;
  bool keyword_only = false;
  bool operator==(const VaultSearchAnswer&) const = default;
};
constexpr auto record_description(std::type_identity<VaultSearchAnswer>) {
  using namespace records;
  return record<VaultSearchAnswer>("VaultSearchAnswer", field("hits", &VaultSearchAnswer::hits),
                                   field("keyword_only", &VaultSearchAnswer::keyword_only));
}

std::string serialize_search_hit(const VaultSearchHit& hit);
std::string serialize_search_hits(const std::vector<VaultSearchHit>& hits);  // a JSON array, in order
std::string serialize_search_answer(const VaultSearchAnswer& answer);

asio::awaitable<Result<VaultSearchAnswer>> search(db::DbPool pool, std::string query);

// The connector documents whose newer text a peer could not send here (too large for a frame), by their
// source_path ("connector:{id}/{external id}"): the node id of that peer.
Result<std::map<std::string, std::string>> too_large_to_sync(const db::DbPool& pool);

// The citation step alone (blocking): one statement for all hits; hits keep their order, a hit whose chunk
// has no row is left out. "Citation resolution failed: {}" when the statement fails.
Result<std::vector<VaultSearchHit>> cite(const db::DbPool& pool, std::vector<db::ChunkHit> hits);

}  // namespace zembra::vault
