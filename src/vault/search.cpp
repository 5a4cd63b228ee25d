/*
 * Turns a typed query into cited hits. The query is embedded and run through the hybrid retrieval,
 * or through the keyword index alone when embedding fails; the chunks found then go to the
 * citation step, which joins them to their documents, merges copies of one content and marks
 * connector documents with newer text elsewhere. The retrieval's ranking is kept throughout.
 * Database work called directly from the coroutine goes through run_blocking, so it does not hold
 * up the awaiting executor.
 */
#include "vault/search.h"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "crsql/pk.h"
#include "embed/onnx_embed.h"
#include "platform/runtime.h"
#include "retrieval/hybrid_search.h"
#include "vault/node_id.h"

namespace zembra::vault {

std::string serialize_search_hit(const VaultSearchHit& hit) { return records::to_json(hit); }

std::string serialize_search_hits(const std::vector<VaultSearchHit>& hits) {
  std::string out = "[";
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i) out += ',';
    out += serialize_search_hit(hits[i]);
  }
  return out + "]";
}

std::string serialize_search_answer(const VaultSearchAnswer& answer) { return records::to_json(answer); }

// The parameters are taken by value because the coroutine outlives the call expression; references
// to the caller's arguments could dangle after the first suspension.
asio::awaitable<Result<VaultSearchAnswer>> search(db::DbPool pool, std::string query) {
  auto& rt = platform::shared_runtime();
  // The embedder gets its own copy, as the query is needed again for either kind of search.
  std::string text = query;
  auto embed_op = onnx_embed::embed(std::move(text));
  auto embedding = co_await std::move(embed_op);
  VaultSearchAnswer answer;
  std::vector<db::ChunkHit> hits;
  if (embedding) {
    auto search_op = db::hybrid_search(pool, query, std::move(*embedding), kSearchTopK);
    hits = co_await std::move(search_op);
  } else {
    // No embedding: the keyword branch alone, ranked as the fusion ranks a single list.
    auto keyword = co_await rt.run_blocking(
        [&] { return db::keyword_search_checked(pool, query, 2 * static_cast<std::int64_t>(kSearchTopK)); });
    // Twice the final number of hits is fetched (20 for a top 10) before the fusion cuts the list.
    // If this search fails too, the embedding's error is reported, not the keyword one.
    if (!keyword) co_return fail(fmt::format("Embedding failed: {}", embedding.error().message));
    hits = db::fuse({}, *keyword, kSearchTopK);
    answer.keyword_only = true;
  }
  // An empty result still carries the keyword_only flag set above.
  if (hits.empty()) co_return answer;

  auto cited = co_await rt.run_blocking([&] { return cite(pool, std::move(hits)); });
  if (!cited) co_return std::unexpected(cited.error());
  answer.hits = std::move(*cited);
  co_return answer;
}

Result<std::vector<VaultSearchHit>> cite(const db::DbPool& pool, std::vector<db::ChunkHit> hits) {
  std::vector<VaultSearchHit> out;
  if (hits.empty()) return out;
  // Each device keeps its own copy of a content (its own row and chunks): a chunk found in several copies
  // is shown once, as this device's copy when it keeps one, else as the copy found first.
  const std::string self = get_or_create_node_id(pool).value_or("");
  // Parameter 1 is this node's id and the chunk ids follow from 2, so three hits use ?2, ?3 and
  // ?4. Column 6 is the id of the matching chunk in this device's own live copy; it is NULL when
  // there is none or when the hit already is that copy.
  std::string sql =
      "SELECT DISTINCT c.id, d.filename, d.source_path, d.indexed_by_node_id, d.hash_blake3, c.chunk_index,\n"
      "         (SELECT o.id FROM documents own JOIN document_chunks o ON o.doc_id = own.id\n"
      "          WHERE own.hash_blake3 = d.hash_blake3 AND own.indexed_by_node_id = ?1 AND own.is_deleted = FALSE\n"
      "            AND o.chunk_index = c.chunk_index AND own.id <> d.id)\n"
      "         FROM document_chunks c\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE c.id IN (";
  for (std::size_t i = 0; i < hits.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 2);
  sql += ")\n         ORDER BY c.id ASC";
  // Reads all rows before the connection goes back to the pool. An error at any step drops the
  // rows read so far, so a partial result is not mistaken for a full one.
  auto run = [&](const std::string& text, const std::vector<db::Value>& params) -> Result<std::vector<db::Row>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(text);
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < params.size(); ++i)
      if (auto b = st->bind(static_cast<int>(i + 1), params[i]); !b) return std::unexpected(b.error());
    std::vector<db::Row> found;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      found.push_back(st->row());
    }
    return found;
  };
  std::vector<db::Value> params{self};
  for (const auto& h : hits) params.emplace_back(h.chunk_id);
  auto rows = run(sql, params);
  if (!rows) return fail(fmt::format("Citation resolution failed: {}", rows.error().message));

  // The map points into `rows`, which must stay unchanged while the map is in use.
  std::unordered_map<std::int64_t, const db::Row*> by_id;
  for (const db::Row& r : *rows) by_id.emplace(r[0].as_int(), &r);
  // This device's copies of the chunks found in another device's copy.
  std::vector<db::Value> own_ids;
  for (const db::Row& r : *rows)
    if (!r[6].is_null()) own_ids.emplace_back(r[6].as_int());
  std::unordered_map<std::int64_t, db::Row> own;
  // The first statement yields only the id of the own chunk; its file name, path and node id need
  // this second one.
  if (!own_ids.empty()) {
    std::string own_sql =
        "SELECT c.id, d.filename, d.source_path, d.indexed_by_node_id FROM document_chunks c\n"
        "         JOIN documents d ON c.doc_id = d.id WHERE c.id IN (";
    for (std::size_t i = 0; i < own_ids.size(); ++i) own_sql += fmt::format("{}?{}", i ? ", " : "", i + 1);
    auto found = run(own_sql + ")", own_ids);
    if (!found) return fail(fmt::format("Citation resolution failed: {}", found.error().message));
    for (auto& r : *found) own.emplace(r[0].as_int(), std::move(r));
  }
  std::set<std::pair<std::string, std::int64_t>> shown;  // (content, chunk index)
  // Walks the hits in rank order, so the best-ranked copy fixes the position. Say chunk 7 is a
  // peer's and chunk 12 is this device's copy of it: hit 7 comes first, has 12 in column 6 and is
  // shown as chunk 12; hit 12 later finds the pair taken and is dropped. A row without a hash is
  // not merged with others.
  for (auto& h : hits) {
    auto it = by_id.find(h.chunk_id);
    if (it == by_id.end()) continue;
    const db::Row* r = it->second;
    if (!(*r)[4].is_null() && !shown.emplace((*r)[4].as_text(), (*r)[5].as_int()).second) continue;
    std::int64_t chunk_id = h.chunk_id;
    // If the own copy went away between the two statements, the lookup misses and the hit stays
    // with the copy that was found.
    if (!(*r)[6].is_null())
      if (auto o = own.find((*r)[6].as_int()); o != own.end()) {
        chunk_id = o->first;
        r = &o->second;
      }
    // Columns 1 to 3 mean the same in both statements, so this works whichever row `r` points to.
    // The text is the one the retrieval returned.
    out.push_back({chunk_id, std::move(h.content), (*r)[1].as_text(), (*r)[2].as_text(), (*r)[3].as_optional_text()});
  }
  // Read once for all hits; a failure here fails the whole citation.
  auto too_large = too_large_to_sync(pool);
  if (!too_large) return fail(fmt::format("Citation resolution failed: {}", too_large.error().message));
  for (auto& hit : out)
    if (auto t = too_large->find(hit.source_path); t != too_large->end()) hit.too_large_from = t->second;
  return out;
}

Result<std::map<std::string, std::string>> too_large_to_sync(const db::DbPool& pool) {
  auto rows = pool.query("SELECT pk, sender_node_id FROM sync_passed_over WHERE table_name = 'vault_documents'");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> out;
  for (const auto& row : *rows) {
    const db::Blob& pk = row[0].as_blob();
    // The identity of a connector document: (source, external_id), both text.
    auto values = crsql::unpack(pk.data(), pk.size());
    // Index 3 is the text alternative; a key that does not unpack to exactly two texts is skipped.
    // The pair "connector:5" and "a1" becomes "connector:5/a1", the form in which source_path is
    // looked up.
    if (!values || values->size() != 2 || values->at(0).v.index() != 3 || values->at(1).v.index() != 3) continue;
    out.emplace(std::get<3>(values->at(0).v) + "/" + std::get<3>(values->at(1).v), row[1].as_text());
  }
  return out;
}

}  // namespace zembra::vault
