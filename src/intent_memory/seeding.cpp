// The start-up task of the intent memory: ageing of learned rows and planting of the built-in examples.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"

namespace zembra::intent_memory {
namespace {

constexpr const char* kLog = "intent_memory";

// Gives the log a row count such as "Ok(3)", or the error text inside "Err(...)".
std::string outcome(const Result<int>& r) {
  return r ? fmt::format("Ok({})", *r) : fmt::format("Err({})", r.error().message);
}

// Each statement runs whatever happened to the one before, and failures show up only in the log
// line. Ageing has to come before the low-confidence cull: a row at 0.102 drops to about 0.099 and
// is removed in the same run.
void decay(const db::DbPool& pool) {
  // The factor applies once per run, not per day, and age counts from creation, so recent use does
  // not spare a row. A learned row at 0.5 is at about 0.298 after 17 such runs, below the 0.3 that
  // classify_knn reads.
  auto aged = pool.execute(
      "UPDATE intent_memory\n"
      "         SET confidence = confidence * 0.97\n"
      "         WHERE source != 'seed'\n"
      "           AND created_at < datetime('now', '-60 days')");
  // A single recorded hit exempts a row from this statement for good; after that only low
  // confidence removes it here.
  auto stale = pool.execute(
      "DELETE FROM intent_memory\n"
      "         WHERE source != 'seed'\n"
      "           AND hit_count = 0\n"
      "           AND created_at < datetime('now', '-180 days')");
  // This also clears rows that feedback without permission to delete has left below 0.1.
  auto low = pool.execute("DELETE FROM intent_memory WHERE source != 'seed' AND confidence < 0.1");
  log::info(kLog, "[intent_memory] decay: age_updated={} culled_stale={} culled_low={}", outcome(aged),
            outcome(stale), outcome(low));
}

// The texts of the seed rows present now.
Result<std::set<std::string>> present_seeds(const db::DbPool& pool) {
  // Only rows marked as seeds count, so a learned row with the same text does not stop the
  // built-in example from being planted.
  auto rows = pool.query("SELECT query_text FROM intent_memory WHERE source = 'seed'");
  if (!rows) return std::unexpected(rows.error());
  std::set<std::string> out;
  for (const auto& r : *rows) out.insert(r[0].as_text());
  return out;
}

// Done ends the retry loop in decay_and_seed; Failed asks for another attempt.
enum class Attempt { Done, Failed };

// The missing list is worked out from the table on each attempt, so earlier progress is kept. If
// 68 are missing and the embedding fails after 20 successful inserts, the next attempt starts with
// 48.
asio::awaitable<Attempt> seed_attempt(const db::DbPool& pool, const SeedOptions& options) {
  auto& rt = platform::shared_runtime();
  auto read = rt.run_blocking([&pool] { return present_seeds(pool); });
  auto present = co_await std::move(read);
  if (!present) {
    log::warn(kLog, "[intent_memory] seed check failed: {}", present.error().message);
    co_return Attempt::Failed;
  }
  // The pointers refer to the static SEED_EXAMPLES array, so they stay valid across the awaits
  // below.
  std::vector<const SeedExample*> missing;
  for (const auto& e : SEED_EXAMPLES)
    if (!present->contains(std::string(e.text))) missing.push_back(&e);
  if (missing.empty()) {
    log::debug(kLog, "[intent_memory] all {} seeds present", SEED_EXAMPLES.size());
    co_return Attempt::Done;
  }
  log::info(kLog, "[intent_memory] seeding {} missing examples …", missing.size());
  // Each example is embedded and stored before the next one starts, so an interruption loses at
  // most the example in progress.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const SeedExample& e = *missing[i];
    std::optional<std::vector<float>> v;
    if (options.embed) {
      auto embedding = options.embed(std::string(e.text));
      v = co_await std::move(embedding);
    } else {
      // Called with the default options, so each request gets the 5 second limit and the default
      // model.
      auto embedding = embed_text(std::string(e.text));
      v = co_await std::move(embedding);
    }
    // The first missing vector ends the attempt, so an unreachable service costs one request per
    // attempt and not one for each remaining example. `i` is the number of examples handled before
    // this one.
    if (!v) {
      log::info(kLog, "[intent_memory] seeded {} / {} — embeddings unavailable, will retry", i, missing.size());
      co_return Attempt::Failed;
    }
    // The blob is built here and owned by the lambda, while `pool` and `e` are borrowed and must
    // outlive the await. Confidence 0.5 equals the floor that apply_feedback keeps for seeds, so
    // negative feedback cannot push a seed below its starting value.
    auto insert = rt.run_blocking([&pool, &e, blob = embedding_to_blob(*v)] {
      return pool.execute(
          "INSERT INTO intent_memory (query_text, embedding, intent, source, confidence)\n"
          "         VALUES (?1, ?2, ?3, ?4, ?5)",
          {std::string(e.text), blob, e.intent == "Chat" ? "Chat" : "Search", "seed", 0.5});
    });
    (void)co_await std::move(insert);  // a failed insert is tried again at the next start
  }
  log::info(kLog, "[intent_memory] seeded {} examples", missing.size());
  co_return Attempt::Done;
}

}  // namespace

// Decay runs once and is awaited before the first seeding attempt; retries do not age the rows
// again. `pool` and `options` are held by value because seed_attempt borrows both across its
// awaits. With max_attempts at zero or less, only the decay runs.
asio::awaitable<void> decay_and_seed(db::DbPool pool, SeedOptions options) {
  auto& rt = platform::shared_runtime();
  auto aging = rt.run_blocking([&pool] { decay(pool); });
  co_await std::move(aging);
  for (int attempt = 1; attempt <= options.max_attempts; ++attempt) {
    auto one = seed_attempt(pool, options);
    if (co_await std::move(one) == Attempt::Done) co_return;
    // No pause follows the last attempt: the default 40 attempts have at most 39 pauses of 15
    // seconds, 585 seconds in total, plus the time of the attempts themselves.
    if (attempt == options.max_attempts) break;
    if (options.clock) {
      // A plain call, not an await, so the coroutine does not suspend here.
      options.clock->sleep_for(options.pause);
    } else {
      auto pause = rt.sleep(options.pause);
      co_await std::move(pause);
    }
  }
}

// The text is the key compared with query_text: rewording an entry plants a new row and leaves the
// old one in the table. The size must match the entries, since a shortfall would leave blank
// examples at the end that also count as missing.
const std::array<SeedExample, 68> SEED_EXAMPLES = {{
    // Chat: explanations, clarifications, small talk, advice, comparisons, checks, continuations.
    {"how does inflation work?", "Chat"},
    {"how do neural networks learn?", "Chat"},
    {"how did the internet start?", "Chat"},
    {"how would you explain recursion?", "Chat"},
    {"how can I improve my writing?", "Chat"},
    {"how should I structure a business plan?", "Chat"},
    {"why is the sky blue?", "Chat"},
    {"why do companies go public?", "Chat"},
    {"why would interest rates affect stocks?", "Chat"},
    {"why can't I sleep well?", "Chat"},
    {"why does this keep happening?", "Chat"},
    {"can you explain that?", "Chat"},
    {"please clarify", "Chat"},
    {"elaborate on that point", "Chat"},
    {"I don't understand", "Chat"},
    {"what do you mean by that?", "Chat"},
    {"can you give me an example?", "Chat"},
    {"give me an example of polymorphism", "Chat"},
    {"I'm not sure what you mean", "Chat"},
    {"can you rephrase that?", "Chat"},
    {"hello", "Chat"},
    {"hi there", "Chat"},
    {"good morning", "Chat"},
    {"hey", "Chat"},
    {"thanks", "Chat"},
    {"got it, thanks", "Chat"},
    {"that makes sense", "Chat"},
    {"you're right", "Chat"},
    {"understood", "Chat"},
    {"great, that helps", "Chat"},
    {"what should I do?", "Chat"},
    {"which would you recommend?", "Chat"},
    {"what do you think about this?", "Chat"},
    {"what's the best approach here?", "Chat"},
    {"what would you suggest?", "Chat"},
    {"what do you think is the right call?", "Chat"},
    {"what's the difference between TCP and UDP?", "Chat"},
    {"pros and cons of working remotely?", "Chat"},
    {"compare the two approaches", "Chat"},
    {"which is better for performance?", "Chat"},
    {"difference between REST and GraphQL", "Chat"},
    {"is this right?", "Chat"},
    {"is that correct?", "Chat"},
    {"is that accurate?", "Chat"},
    {"am I understanding this correctly?", "Chat"},
    {"tell me more", "Chat"},
    {"keep going", "Chat"},
    {"and then what?", "Chat"},
    // Search: live data, the user's own documents, freshness checks.
    {"what is the current bitcoin price?", "Search"},
    {"latest news about AI regulations", "Search"},
    {"weather in Singapore today", "Search"},
    {"current gold price", "Search"},
    {"what is the stock price of Tesla?", "Search"},
    {"live exchange rate USD to EUR", "Search"},
    {"what are the top 5 bitcoin layer 2 projects?", "Search"},
    {"recent news about inflation", "Search"},
    {"what is the weather forecast for tomorrow?", "Search"},
    {"what did my manager say in the meeting?", "Search"},
    {"find my quarterly report", "Search"},
    {"who said that in my notes?", "Search"},
    {"what were the action items from last week?", "Search"},
    {"show me my recent emails", "Search"},
    {"search for the quarterly sales report", "Search"},
    {"is this information current?", "Search"},
    {"is this up to date?", "Search"},
    {"has this changed recently?", "Search"},
    {"is this still accurate?", "Search"},
    {"is this still valid?", "Search"},
}};

}  // namespace zembra::intent_memory
