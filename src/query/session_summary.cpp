// Session summaries of the episodic memory: every tenth stored message of a session, its ten newest
// messages become one sentence, stored with its vector for recall in other sessions.
#include <nlohmann/json.hpp>

#include "config/endpoints.h"
#include "intent_memory/intent_memory.h"
#include "llm/llama_api.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "query/session.h"
#include "util/utf8.h"

namespace zembra::query::session {
namespace {

constexpr const char* kLog = "query::session";
// Cap on the content of one message, so ten messages put at most 2,000 bytes of content into a
// transcript. If byte 200 falls inside a two-byte character that starts at byte 199, the cut moves
// back and 199 bytes remain.
constexpr std::size_t kContentBytes = 200;

constexpr const char* kSummariserPrompt =
    "You are a concise summariser. Summarise the following conversation in one sentence, capturing the main "
    "topic and any key facts or decisions. Be brief.";

// The first `n` bytes of `text`, moved back to a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t n) { return text.substr(0, utf8::floor_char_boundary(text, n)); }

// The pairs in `rows` are role and content, at most ten of them, while `count` covers the whole
// session and is what gets stored with the summary.
struct Fetched {
  std::int64_t count = 0;
  std::vector<std::pair<std::string, std::string>> rows;  // newest first
};

// Steps 1-2: the trigger and the ten newest rows; nothing when the session is not due.
std::optional<Fetched> fetch(const db::DbPool& pool, const std::string& session_id) {
  auto count = pool.query_value("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1", {session_id});
  // A failed statement and a missing value both count as "not due", so the caller sees no error
  // for either.
  if (!count || !*count) return std::nullopt;
  Fetched f;
  f.count = (*count)->as_int();
  // Zero needs its own test because 0 % 10 is also 0. Counts of 10 and 20 pass; 12 does not.
  if (f.count <= 0 || f.count % 10 != 0) return std::nullopt;
  auto rows = pool.query(
      "SELECT role, content FROM chat_messages\n"
      "         WHERE session_id = ?1\n"
      "         ORDER BY created_at DESC\n"
      "         LIMIT 10",
      {session_id});
  if (!rows || rows->empty()) return std::nullopt;
  // A column that is not text becomes an empty string, so the row keeps its place in the
  // conversation.
  for (const auto& r : *rows)
    f.rows.emplace_back(r[0].is_text() ? r[0].as_text() : std::string(), r[1].is_text() ? r[1].as_text() : std::string());
  return f;
}

// Steps 4-5: the summariser's one sentence, or nothing.
std::optional<std::string> summarise(const std::string& transcript, const MemoryOptions& options) {
  llm::llama_api::OneShotChat chat{.system_prompt = kSummariserPrompt,
                                   .user_message = "Summarise this conversation:\n\n" + transcript};
  // The prompt asks for one sentence but nothing checks it; the token limit is what bounds the
  // length.
  chat.settings = {{"max_tokens", 80}, {"temperature", 0.3}};
  chat.timeout = options.summary_timeout;
  auto res = llm::llama_api::send_one_shot(config::llama_server_url(), chat, options.cancel);
  if (!res || !res->ok()) return std::nullopt;
  // With exceptions off, a body that is not JSON parses to a discarded value instead of throwing
  // out of this thread's work.
  const std::string content =
      llm::llama_api::first_choice_content(nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false));
  std::string summary(utf8::trim(content));
  // An answer of nothing but white space ends here, so no blank summary is stored.
  if (summary.empty()) return std::nullopt;
  return summary;
}

}  // namespace

// Walks the newest-first rows backwards so that the text reads in the order of the talk:
// {("assistant", "Hi"), ("user", "Hello")} gives "user: Hello", a line break, then "assistant:
// Hi". No rows give an empty string.
std::string format_history_lines(const std::vector<std::pair<std::string, std::string>>& newest_first) {
  std::string out;
  for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it) {
    if (!out.empty()) out += '\n';
    out += it->first;
    out += ": ";
    out += cut_bytes(it->second, kContentBytes);
  }
  return out;
}

// Runs fetch, summarise, store and embed in that order, each needing the result of the one before.
// The parameters are taken by value because the coroutine's frame must own them across its waits.
// An abort is looked for after the fetch, the model's answer and the embedding, but not between
// storing the row and asking for its vector.
asio::awaitable<void> maybe_summarise_session(std::string session_id, db::DbPool pool, MemoryOptions options) {
  auto& rt = platform::shared_runtime();
  auto fetching = rt.run_blocking([&] { return fetch(pool, session_id); });
  auto fetched = co_await std::move(fetching);
  if (!fetched || options.aborted()) co_return;

  const std::string transcript = format_history_lines(fetched->rows);
  // The summariser's answer is awaited on a thread of its own, not on the blocking pool.
  auto asking = platform::own_thread::run<std::optional<std::string>>(
      rt.executor(), [transcript, options](const platform::http::CancelToken& mine) mutable {
        // The caller's token wins when there is one. The change stays in the lambda's own copy of
        // the options, so the embedding request further down never sees a pointer to this thread's
        // token.
        if (options.cancel == nullptr) options.cancel = &mine;
        return summarise(transcript, options);
      });
  auto summary = co_await std::move(asking);
  if (!summary || options.aborted()) co_return;

  auto storing = rt.run_blocking([&]() -> Result<std::int64_t> {
    // One connection is held for both calls because SQLite keeps the last insert's row id per
    // connection; another connection from the pool would report a different one.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto r = (*conn)->execute(
        "INSERT INTO chat_summaries (session_id, summary, turn_count, model_used)\n"
        "         VALUES (?1, ?2, ?3, 'ollama')",
        {session_id, *summary, fetched->count});
    if (!r) return std::unexpected(r.error());
    return (*conn)->last_insert_rowid();
  });
  auto summary_id = co_await std::move(storing);
  if (!summary_id) {
    log::warn(kLog, "[episodic] Failed to persist summary: {}", summary_id.error().message);
    co_return;
  }
  log::info(kLog, "[episodic] Summarised session {} ({} turns): {}", session_id, fetched->count, *summary);

  intent_memory::EmbedOptions eo;
  eo.limit = options.embed_timeout;
  eo.cancel = options.cancel;
  auto embedding = intent_memory::embed_text(*summary, eo);
  auto vector = co_await std::move(embedding);
  if (options.aborted()) co_return;
  // The summary row is already stored at this point and stays without a vector.
  if (!vector) {
    log::debug(kLog, "[episodic] Skipping summary embedding — nomic-embed-text unavailable");
    co_return;
  }
  // The vector row carries the id returned by the first insert, which ties it to its summary; this
  // is why the summary has to be stored first.
  auto linking = rt.run_blocking([&] {
    return pool.execute("INSERT INTO vec_summary_embeddings (summary_id, embedding) VALUES (?1, ?2)",
                        {*summary_id, intent_memory::embedding_to_json_text(*vector)});
  });
  auto linked = co_await std::move(linking);
  if (linked) log::debug(kLog, "[episodic] Embedded summary {} into vec_summary_embeddings", *summary_id);
}

}  // namespace zembra::query::session
