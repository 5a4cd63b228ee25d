/*
 * Loads the corrector's words from the database, rebuilds the shared corrector and counts unknown
 * query words. The reads and the build run on the blocking pool; the coroutine then swaps the
 * result in under the slot's mutex. init_from_vault runs the purge first and then goes through the
 * same rebuild. A word that record_query_words has whitelisted reaches the corrector with the next
 * rebuild, which reads the user dictionary again.
 */
#include "spell/upkeep.h"

#include <unordered_set>

#include "platform/log.h"

namespace zembra::spell {
namespace {

constexpr std::size_t kMinSampleLetters = 4;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The SET clauses read the row as it was before the update, hence session_count + 1 in the
// whitelist test: an old count of 2 becomes 3 and sets whitelisted. The WHERE turns a repeat from
// the same session into no change at all, last_seen included. Sessions A, A, B, A give counts 1,
// 1, 2, 3.
constexpr const char* kRecordWordSql =
    "INSERT INTO user_dictionary (word, session_count, whitelisted, last_session_id)\n"
    "VALUES (?1, 1, 0, ?2)\n"
    "ON CONFLICT(word) DO UPDATE SET\n"
    "session_count   = CASE WHEN last_session_id != ?2 THEN session_count + 1 ELSE session_count END,\n"
    "whitelisted     = CASE WHEN session_count + 1 >= 3 THEN 1 ELSE whitelisted END,\n"
    "last_session_id = ?2,\n"
    "last_seen       = datetime('now')\n"
    "WHERE last_session_id != ?2";

}  // namespace

std::vector<std::string> load_chunk_sample(const db::DbPool& pool) {
  auto rows = pool.query("SELECT content FROM document_chunks LIMIT 5000");
  if (!rows) return {};
  std::unordered_set<std::string> words;
  for (const db::Row& row : *rows) {
    const std::string content = row[0].as_text();
    std::size_t i = 0;
    // The bytes of a non-ASCII character are not letters here and split a run: "naïveté" yields
    // "na" and "vet", both too short to keep.
    while (i < content.size()) {
      if (!is_letter(content[i])) {
        ++i;
        continue;
      }
      const std::size_t start = i;
      while (i < content.size() && is_letter(content[i])) ++i;
      if (i - start < kMinSampleLetters) continue;
      std::string word = content.substr(start, i - start);
      // Setting bit 0x20 lower-cases an ASCII letter (0x41 becomes 0x61); this works because the
      // run holds nothing but letters.
      for (char& c : word) c = static_cast<char>(c | 0x20);
      words.insert(std::move(word));
    }
  }
  return {words.begin(), words.end()};
}

std::vector<std::string> load_whitelisted_words(const db::DbPool& pool) {
  auto rows = pool.query("SELECT word FROM user_dictionary WHERE whitelisted = 1");
  if (!rows) return {};
  std::vector<std::string> words;
  words.reserve(rows->size());
  for (const db::Row& row : *rows) words.push_back(row[0].as_text());
  return words;
}

namespace {

// The tasks are members of small structs started with co_spawn, not coroutines with by-value parameters,
// and every awaitable is made in a statement of its own before it is awaited: g++ 12 can destroy by-value
// coroutine parameters, and temporaries made inside a co_await expression, twice.
struct RebuildTask {
  db::DbPool pool;
  std::shared_ptr<SpellCorrectorSlot> slot;

  asio::awaitable<void> operator()() {
    auto build = platform::shared_runtime().run_blocking([pool = pool] {
      std::vector<std::string> words = load_chunk_sample(pool);
      std::vector<std::string> whitelisted = load_whitelisted_words(pool);
      return std::make_shared<const SpellCorrector>(build_corrector(words, whitelisted));
    });
    auto built = co_await std::move(build);
    auto lock = slot->mutex.lock();
    auto guard = co_await std::move(lock);
    slot->corrector = std::move(built);
  }
};

struct InitTask {
  db::DbPool pool;
  std::shared_ptr<SpellCorrectorSlot> slot;
  PurgeStale purge_stale;

  asio::awaitable<void> operator()() {
    auto purge = platform::shared_runtime().run_blocking([pool = pool, purge = purge_stale] { return purge(pool); });
    const std::uint64_t removed = co_await std::move(purge);
    if (removed != 0) log::info("", "[startup] purge_stale removed {} missing-file documents", removed);
    // Awaited below, so the log message is written after the new corrector is in the slot.
    auto build = rebuild(pool, slot);
    co_await std::move(build);
    log::info("", "[spell] corrector initialised from vault vocab");
  }
};

}  // namespace

asio::awaitable<void> rebuild(db::DbPool pool, std::shared_ptr<SpellCorrectorSlot> slot) {
  // With use_awaitable nothing starts until the caller awaits the result; co_spawn then keeps the
  // task object alive while operator() uses its members.
  return asio::co_spawn(platform::shared_runtime().executor(), RebuildTask{std::move(pool), std::move(slot)},
                        asio::use_awaitable);
}

asio::awaitable<void> init_from_vault(db::DbPool pool, std::shared_ptr<SpellCorrectorSlot> slot, PurgeStale purge_stale) {
  return asio::co_spawn(platform::shared_runtime().executor(),
                        InitTask{std::move(pool), std::move(slot), std::move(purge_stale)},
                        asio::use_awaitable);
}

asio::awaitable<void> record_query_words(db::DbPool pool, std::vector<std::string> words, std::string session_id) {
  return platform::shared_runtime().run_blocking([pool = std::move(pool), words = std::move(words), session_id = std::move(session_id)] {
    // A word listed twice counts once: the first upsert stores the session id, so the second fails
    // the WHERE.
    for (const std::string& word : words) (void)pool.execute(kRecordWordSql, {word, session_id});
  });
}

}  // namespace zembra::spell
