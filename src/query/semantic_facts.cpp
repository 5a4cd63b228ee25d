// The semantic memory: facts about the user extracted from recent conversation, and the session-memory
// task that runs the summary and the extraction one after the other.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "config/endpoints.h"
#include "llm/llama_api.h"
#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "query/semantic.h"
#include "query/session.h"
#include "records/chat.h"
#include "records/row.h"
#include "util/utf8.h"

namespace zembra::query::semantic {
namespace {

constexpr const char* kLog = "query::semantic";

// 844 bytes of UTF-8 (an em dash and an en dash).
constexpr const char* kFactExtractorPrompt =
    "You are a fact extractor for a personal AI assistant. Given a conversation excerpt, extract "
    "persistent facts about the user or their business that would be useful to remember in future "
    "conversations. Focus on: full name, company name, role/title, location, clients, products, "
    "communication preferences (e.g. 'prefers bullet points'), recurring topics, relationships, and "
    "any domain-specific context. Do NOT extract: temporary questions, session-specific requests, or "
    "facts already obvious from context. Return a JSON array of objects — each with: \"category\" "
    "(one of: user_profile, business, preference, relationship, temporal), \"key\" (snake_case short "
    "label), \"value\" (concise fact string), \"confidence\" (0.0–1.0). Return an empty array [] if "
    "no persistent facts are found. Return ONLY the JSON array — no explanation, no markdown fences.";

// Compared exactly and case-sensitively in read_fact, so this list must stay in step with the
// categories named in the prompt; a category added only there would have its facts dropped.
constexpr std::array<std::string_view, 5> kCategories = {"user_profile", "business", "preference", "relationship",
                                                         "temporal"};

// One extracted fact. Category and key together identify the row it goes to, and confidence stays
// 1.0 when the model gives none or gives something other than a number.
struct Fact {
  std::string category, key, value;
  double confidence = 1.0;
};

// Steps 2-4: the transcript of the 20 newest rows when the cadence is due, with the count; nothing to do
// otherwise (the debug line for a skipped count is written here).
struct Due {
  std::string transcript;
};
std::optional<Due> due(const db::DbPool& pool, const std::string& session_id) {
  std::vector<std::string> lines;  // newest first
  // Counts every fetched row, including those read_transcript_line yields no line for, so the
  // minimum of 6 is about stored messages, not usable lines.
  std::size_t rows = 0;
  {
    // The inner block ends the statement and the connection handle before the count below goes to
    // the pool again.
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->prepare(
        "SELECT role, content FROM chat_messages\n"
        "         WHERE session_id = ?1\n"
        "         ORDER BY created_at DESC, id DESC\n"
        "         LIMIT 20");
    if (!st || !st->bind(1, session_id)) return std::nullopt;
    auto r = records::for_each_row(st->handle(), [&](const records::Row& row) -> Result<void> {
      ++rows;
      if (auto line = read_transcript_line(row)) lines.push_back(std::move(*line));
      return {};
    });
    if (!r) return std::nullopt;  // a failed fetch counts as no rows
  }
  // `rows` stops at 20 because of the LIMIT, so it can only serve for the minimum; the cadence
  // needs the full count. A session of 40 messages has rows = 20 and n = 40, and runs; one of 42
  // is skipped.
  if (rows < 6) return std::nullopt;
  auto count = pool.query_value("SELECT COUNT(*) FROM chat_messages WHERE session_id = ?1", {session_id});
  const std::int64_t n = (count && *count) ? (*count)->as_int() : 0;
  if (n % 8 != 0) {
    log::debug(kLog, "[facts] skipped at {} messages — extraction runs every 8", n);
    return std::nullopt;
  }
  Due d;
  // The lines were gathered newest first, so walking them backwards puts the conversation in
  // reading order. The blank line goes in front of each line but the first, leaving none at the
  // end.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!d.transcript.empty()) d.transcript += "\n\n";
    d.transcript += *it;
  }
  return d;
}

// The model's answer as a JSON array, or nothing (each failure logged).
std::optional<nlohmann::json> ask(const std::string& transcript, const MemoryOptions& options) {
  llm::llama_api::OneShotChat chat{.system_prompt = kFactExtractorPrompt,
                                   .user_message = "Extract facts from this conversation:\n\n" + transcript};
  // Temperature 0 keeps the extraction as repeatable as possible. A reply cut off by the token
  // limit in the middle of the array no longer parses and is dropped as a whole below.
  chat.settings = {{"temperature", 0.0}, {"max_tokens", 512}, {"cache_prompt", true}};
  // The headers within their limit, and the body within its own after them: a server that stalls in the
  // middle of the body cannot hold the task for ever.
  chat.headers_timeout = options.facts_headers_timeout;
  chat.timeout = options.facts_headers_timeout + options.facts_body_timeout;
  auto res = llm::llama_api::send_one_shot(config::llama_server_url(), chat, options.cancel);
  // Tested before the result, so that a request ended by an abort is not logged as a failed one.
  if (options.aborted()) return std::nullopt;
  if (!res || !res->ok()) {
    log::warn(kLog, "[agent-facts] extraction request failed or timed out");
    return std::nullopt;
  }
  // Two layers of JSON are parsed: the body is the server's reply object, and the message text
  // inside it must itself be a JSON array.
  auto reply = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  const std::string content = llm::llama_api::first_choice_content(reply);
  // A view into `content`, which therefore has to outlive the parse and the log line.
  const std::string_view trimmed = utf8::trim(content);
  auto facts = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (facts.is_discarded() || !facts.is_array()) {
    log::debug(kLog, "[agent-facts] LLM returned non-array: {}", pipeline::truncate_chars(trimmed, 200));
    return std::nullopt;
  }
  // An empty array is a valid answer and passes through; store then writes nothing and returns 0.
  return facts;
}

// A missing member, a non-string such as 42, and blank text all come back as "", so read_fact
// needs a single emptiness test to reject them.
std::string member_text(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return {};
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return {};
  return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

// Turns one array element into a fact, or nothing when it is unusable. {"category": "preference",
// "key": "format", "value": "bullet points"} is accepted with confidence 1.0; the same element
// with "Preference" is refused.
std::optional<Fact> read_fact(const nlohmann::json& element) {
  Fact f;
  f.category = member_text(element, "category");
  f.key = member_text(element, "key");
  f.value = member_text(element, "value");
  if (element.is_object()) {
    auto c = element.find("confidence");
    if (c != element.end() && c->is_number()) f.confidence = c->get<double>();
  }
  if (f.category.empty() || f.key.empty() || f.value.empty()) return std::nullopt;
  if (std::find(kCategories.begin(), kCategories.end(), f.category) == kCategories.end()) return std::nullopt;
  return f;
}

// Step 8: the accepted facts upserted one by one; the number stored.
int store(const db::DbPool& pool, const nlohmann::json& facts, const std::string& session_id,
          const MemoryOptions& options) {
  int stored = 0;
  for (const auto& element : facts) {
    // Checked before each write, so an abort stops the remaining facts; those already written
    // stay, since no transaction spans the loop here.
    if (options.aborted()) break;
    auto f = read_fact(element);
    if (!f) continue;
    auto r = pool.execute(
        "INSERT INTO agent_facts (category, key, value, confidence, source_session_id)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "         ON CONFLICT(category, key) DO UPDATE SET\n"
        "             value             = excluded.value,\n"
        "             confidence        = excluded.confidence,\n"
        "             source_session_id = excluded.source_session_id,\n"
        "             updated_at        = CURRENT_TIMESTAMP",
        {f->category, f->key, f->value, f->confidence, session_id});
    // Updates count as well as inserts. Two elements with the same category and key add 2, though
    // the later one overwrites the first; a failed write is passed over and the loop goes on.
    if (r) ++stored;
  }
  return stored;
}

}  // namespace

std::string_view str_prefix(std::string_view text, std::size_t n) {
  // Cutting at a raw byte count could split a character: for "aé" and n = 2 the boundary moves
  // back to 1 and the result is "a".
  return text.substr(0, utf8::floor_char_boundary(text, n));
}

asio::awaitable<void> extract_agent_facts(std::string session_id, db::DbPool pool, MemoryOptions options) {
  // The session id and pool are passed as copies because the extraction still needs them after the
  // summary.
  auto summary = session::maybe_summarise_session(session_id, pool, options);
  co_await std::move(summary);
  // An abort can arrive during any of the waits, so the switch is tested again after each one
  // before the next step starts.
  if (options.aborted()) co_return;

  auto& rt = platform::shared_runtime();
  auto checking = rt.run_blocking([&] { return due(pool, session_id); });
  auto work = co_await std::move(checking);
  if (!work || options.aborted()) co_return;

  // The extractor's answer is awaited on a thread of its own, not on the blocking pool.
  auto asking = platform::own_thread::run<std::optional<nlohmann::json>>(
      rt.executor(), [transcript = work->transcript, options](const platform::http::CancelToken& mine) mutable {
        // The thread's own token is used only when the caller gave none; replacing a given one
        // would cut the request off from MemoryTask::abort().
        if (options.cancel == nullptr) options.cancel = &mine;
        return ask(transcript, options);
      });
  auto facts = co_await std::move(asking);
  if (!facts || options.aborted()) co_return;

  auto storing = rt.run_blocking([&] { return store(pool, *facts, session_id, options); });
  const int stored = co_await std::move(storing);
  if (stored > 0) log::info(kLog, "[agent-facts] stored {} facts from session {}", stored, str_prefix(session_id, 8));
}

std::shared_ptr<MemoryTask> spawn_memory_task(std::string session_id, db::DbPool pool, MemoryOptions options) {
  auto task = std::make_shared<MemoryTask>();
  // The token lives inside the task, so the closure below holds the shared pointer too: the caller
  // may drop the returned one while the work still polls the token.
  options.cancel = &task->cancel_;
  platform::shared_runtime().spawn(
      [task, session_id = std::move(session_id), pool = std::move(pool), options]() -> asio::awaitable<void> {
        auto body = extract_agent_facts(session_id, pool, options);
        co_await std::move(body);
        // Set last, and reached after the body's early returns too, so an aborted run also ends up
        // as finished.
        task->finished_ = true;
      });
  return task;
}

}  // namespace zembra::query::semantic
