#pragma once
// Vault retrieval for a chat turn: whether the question mentions the user's vault (which stops the
// live-data lookup and the web search), and for a Search turn the "VAULT_CONTEXT" segment: the names of
// the indexed documents for a listing request, else the best chunks of the user's documents (the
// question embedded on this machine, hybrid retrieval, top 5) with their ids for the answer's citations.
// Nothing here fails: a failed embedding falls back to the keyword search, failed statements give
// nothing.
//
//   bool mentions = pipeline::wants_vault(query);
//   auto found = co_await pipeline::retrieve_vault_context(pool, {.standalone = s, .listing = ..., ...});
//   // found.segment (optional), found.chunk_ids (best first)
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context_builder/context_builder.h"
#include "db/pool.h"
#include "retrieval/hybrid_search.h"
#include "util/result.h"

namespace zembra::query::pipeline {

inline constexpr std::string_view kVaultContextName = "VAULT_CONTEXT";
inline constexpr std::int32_t kVaultTopK = 5;
inline constexpr float kVaultThreshold = 0.7f;  // reported in the hop only
inline constexpr std::string_view kEmptyVaultNote = "The vault is currently empty. No documents have been indexed yet.";
inline constexpr std::string_view kNoVaultMatchNote = "No relevant content was found in the vault for this query.";

// The question (fully lower-cased) names the user's own vault, files, documents, notes or knowledge base.
bool wants_vault(std::string_view query);
// The question asks what the vault holds: "what is in my", "what's in my", "what do i have", or "my
// knowledge base" without "summarise", "summarize" or "search".
bool is_listing_request(std::string_view query);

// "Indexed documents in the vault:\n- a.txt\n- b.pdf" for the file names, in order.
std::string listing_text(const std::vector<std::string>& filenames);
// "[[id]] content" per hit, best first, joined by "\n\n---\n\n".
std::string chunk_context_text(const std::vector<db::ChunkHit>& hits);

struct VaultRequest {
  std::string standalone;          // searched with
  std::string session_type = "chat";  // lower-cased; the two notes only outside "chat"
  bool listing = false;
  // The query embedding; empty: onnx_embed::embed. Any error means no embedding (keyword search only).
  std::function<asio::awaitable<Result<std::vector<float>>>(std::string)> embed;
  // The turn's wait for the embedding (the embedding service has its own 15-second limit too).
  std::chrono::milliseconds embed_limit{15'000};
};

struct VaultFound {
  std::optional<context_builder::ContextSegment> segment;
  std::vector<std::int64_t> chunk_ids;  // best first; empty for a listing or when nothing was found
};

// The listing or the chunk search, with its segment. A zero vector from the embedder counts as no
// embedding. Without an embedding: the INFO line "[rag] no local embedding — using BM25-only search" and
// the keyword search (the retrieval's own keyword statement, top 5).
asio::awaitable<VaultFound> retrieve_vault_context(db::DbPool pool, VaultRequest request);

}  // namespace zembra::query::pipeline
