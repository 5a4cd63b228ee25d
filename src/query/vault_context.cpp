/*
 * Recognises questions about the user's vault by phrase matching and builds the prompt segment
 * that answers them. A request flagged as a listing is served from the documents table and ends
 * there. Other requests are embedded under a time limit, then go to hybrid or keyword search
 * depending on whether a usable vector came out. The caller sets the listing flag, since retrieval
 * does not run the phrase tests itself.
 */
#include "query/vault_context.h"

#include "embed/onnx_embed.h"
#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "util/utf8.h"

namespace zembra::query::pipeline {

namespace {

constexpr std::string_view kLog = "query::pipeline";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (contains(text, p)) return true;
  return false;
}

}  // namespace

bool wants_vault(std::string_view query) {
  // The phrases are written in lower case, so the query has to be lowered before the substring
  // tests.
  const std::string lower = utf8::to_lower(query);
  return contains_any(lower, {"my knowledge base", "my vault", "my files", "my documents", "my notes", "what's in my",
                              "what is in my", "what do i have"});
}

bool is_listing_request(std::string_view query) {
  const std::string lower = utf8::to_lower(query);
  // These phrases are tested first and win over the exclusions below: "Summarise what's in my
  // vault" is a listing, while "Summarise my knowledge base" is not.
  if (contains_any(lower, {"what is in my", "what's in my", "what do i have"})) return true;
  return contains(lower, "my knowledge base") && !contains_any(lower, {"summarise", "summarize", "search"});
}

std::string listing_text(const std::vector<std::string>& filenames) {
  std::string out = "Indexed documents in the vault:\n";
  for (std::size_t i = 0; i < filenames.size(); ++i) {
    if (i) out += '\n';
    out += "- " + filenames[i];
  }
  return out;
}

std::string chunk_context_text(const std::vector<db::ChunkHit>& hits) {
  std::string out;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The separator goes before each hit except the first, so hits 12 "alpha" and 7 "beta" give
    // "[[12]] alpha", the divider, then "[[7]] beta".
    if (i) out += "\n\n---\n\n";
    out += "[[" + std::to_string(hits[i].chunk_id) + "]] " + hits[i].content;
  }
  return out;
}

asio::awaitable<VaultFound> retrieve_vault_context(db::DbPool pool, VaultRequest request) {
  auto& rt = platform::shared_runtime();
  VaultFound found;
  const bool notes = request.session_type != "chat";
  // In a "chat" session this does nothing, so the segment stays unset and the caller must check
  // for it.
  auto note = [&](std::string_view text) {
    if (notes) found.segment = context_builder::ContextSegment{std::string(kVaultContextName), std::string(text), 1};
  };

  if (request.listing) {
    auto names = co_await rt.run_blocking([&]() -> std::vector<std::string> {
      std::vector<std::string> out;
      auto rows = pool.query("SELECT filename FROM documents WHERE is_deleted = FALSE ORDER BY filename ASC");
      if (!rows) return out;
      for (const db::Row& r : *rows) out.push_back(r[0].as_text());
      return out;
    });
    if (names.empty()) note(kEmptyVaultNote);
    else found.segment = context_builder::ContextSegment{std::string(kVaultContextName), listing_text(names), 1};
    co_return found;
  }

  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  Result<std::vector<float>> embedded = fail("no embedding");
  {
    auto op = request.embed ? request.embed(request.standalone) : onnx_embed::embed(request.standalone);
    // If the wait yields no result, embedded keeps its initial failure, so a timeout and an
    // embedder error take the same path below.
    auto within = co_await rt.with_timeout(std::move(op), request.embed_limit);
    if (within) embedded = std::move(*within);
  }
  std::optional<std::vector<float>> embedding;
  if (embedded) embedding = drop_zero_embedding(std::move(*embedded));

  std::vector<db::ChunkHit> hits;
  if (embedding) {
    // The embedding is moved away here, which is fine because only this branch uses it.
    auto search = db::hybrid_search(pool, request.standalone, std::move(*embedding), kVaultTopK);
    hits = co_await std::move(search);
  } else {
    log::info(kLog, "[rag] no local embedding \u2014 using BM25-only search");
    hits = co_await rt.run_blocking([&] { return db::keyword_search(pool, request.standalone, kVaultTopK); });
  }

  if (hits.empty()) {
    note(kNoVaultMatchNote);
    co_return found;
  }
  // The ids are collected in hit order, matching the [[id]] marks in the segment text.
  for (const auto& h : hits) found.chunk_ids.push_back(h.chunk_id);
  found.segment = context_builder::ContextSegment{std::string(kVaultContextName), chunk_context_text(hits), 1};
  co_return found;
}

}  // namespace zembra::query::pipeline
