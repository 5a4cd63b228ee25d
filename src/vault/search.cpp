#include "vault/search.h"

#include <fmt/format.h>

#include <unordered_map>

#include "embed/onnx_embed.h"
#include "platform/runtime.h"
#include "retrieval/hybrid_search.h"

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

asio::awaitable<Result<VaultSearchAnswer>> search(db::DbPool pool, std::string query) {
  auto& rt = platform::shared_runtime();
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
    if (!keyword) co_return fail(fmt::format("Embedding failed: {}", embedding.error().message));
    hits = db::fuse({}, *keyword, kSearchTopK);
    answer.keyword_only = true;
  }
  if (hits.empty()) co_return answer;

  auto cited = co_await rt.run_blocking([&] { return cite(pool, std::move(hits)); });
  if (!cited) co_return std::unexpected(cited.error());
  answer.hits = std::move(*cited);
  co_return answer;
}

Result<std::vector<VaultSearchHit>> cite(const db::DbPool& pool, std::vector<db::ChunkHit> hits) {
  std::vector<VaultSearchHit> out;
  if (hits.empty()) return out;
  std::string sql =
      "SELECT DISTINCT c.id, d.filename, d.source_path, d.indexed_by_node_id\n"
      "         FROM document_chunks c\n"
      "         JOIN documents d ON c.doc_id = d.id\n"
      "         WHERE c.id IN (";
  for (std::size_t i = 0; i < hits.size(); ++i) sql += fmt::format("{}?{}", i ? ", " : "", i + 1);
  sql += ")\n         ORDER BY c.id ASC";
  auto rows = [&]() -> Result<std::vector<db::Row>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < hits.size(); ++i)
      if (auto b = st->bind(static_cast<int>(i + 1), hits[i].chunk_id); !b) return std::unexpected(b.error());
    std::vector<db::Row> found;
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      found.push_back(st->row());
    }
    return found;
  }();
  if (!rows) return fail(fmt::format("Citation resolution failed: {}", rows.error().message));

  std::unordered_map<std::int64_t, const db::Row*> by_id;
  for (const db::Row& r : *rows) by_id.emplace(r[0].as_int(), &r);
  for (auto& h : hits) {
    auto it = by_id.find(h.chunk_id);
    if (it == by_id.end()) continue;
    const db::Row& r = *it->second;
    out.push_back({h.chunk_id, std::move(h.content), r[1].as_text(), r[2].as_text(), r[3].as_optional_text()});
  }
  return out;
}

}  // namespace zembra::vault
