/*
 * Answers a web search from a database cache keyed by the query's hash, or else asks the providers
 * and stores the JSON for 24 hours. The orchestrator's lock is held for the whole call, so
 * searches on one orchestrator run one after another. When the snippets are short on average, the
 * first two result pages are crawled side by side under a common deadline and their text replaces
 * the snippets. A crawl stopped by that deadline still gives an answer, but one that is not
 * cached.
 */
#include "orchestrator/cached_search.h"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "platform/log.h"
#include "platform/runtime.h"
#include "records/record.h"
#include "util/blake3.h"

namespace zembra::orchestrator {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kLog = "orchestrator";

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::string cut_to_boundary(std::string text, std::size_t limit) {
  // This return also keeps text[n] below in range, since from here on the limit is less than the
  // size.
  if (text.size() <= limit) return text;
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // The loop steps back over UTF-8 continuation bytes so no character is split. For "aé" (61 C3
  // A9) and limit 2, byte 2 is a continuation, byte 1 is not, so only "a" remains.
  text.resize(n);
  return text;
}

asio::awaitable<CrawlOutcome> crawl_result_page(std::optional<std::string> url, Deadline deadline,
                                                web_search::WebSearchClient client) {
  if (!url) co_return PageCrawlOutcome::NoUrl{};
  const auto start = std::chrono::steady_clock::now();
  // The fetch starts first (its quota check runs even when the deadline has passed), then the deadline.
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever side finishes first cancels the other; index 0 is the fetch and index 1 the timer.
  auto r = co_await (web_search::fetch_page_text(std::move(client), std::move(*url)) ||
                     timer.async_wait(asio::use_awaitable));
  // A deadline already passed at the start ends the crawl whichever side finished first.
  if (r.index() == 1 || start >= deadline) {
    log::warn(kLog, "[web_search] crawl abandoned at the deadline after {} ms - keeping the snippet", ms_since(start));
    co_return PageCrawlOutcome::DeadlineReached{};
  }
  auto& fetched = std::get<0>(r);
  if (!fetched) {
    log::info(kLog, "[web_search] crawl failed after {} ms: {}", ms_since(start), fetched.error().message);
    co_return PageCrawlOutcome::Failed{fetched.error()};
  }
  log::info(kLog, "[web_search] crawl {} ms ({} chars)", ms_since(start), fetched->size());
  co_return PageCrawlOutcome::Text{std::move(*fetched)};
}

asio::awaitable<std::array<CrawlOutcome, 2>> crawl_top_results(const web_search::Hits& results, Deadline deadline,
                                                              const web_search::WebSearchClient& client) {
  std::optional<std::string> first, second;
  if (results.size() > 0) first = results[0].url;
  if (results.size() > 1) second = results[1].url;
  // Waits for both crawls. They share one absolute deadline, so two slow pages take no longer than
  // one. With fewer than two results the missing URLs end as NoUrl.
  auto [a, b] = co_await (crawl_result_page(std::move(first), deadline, client) &&
                          crawl_result_page(std::move(second), deadline, client));
  co_return std::array<CrawlOutcome, 2>{std::move(a), std::move(b)};
}

asio::awaitable<Result<std::string>> cached_web_search(OrchestratorHandle orchestrator, std::string query,
                                                       db::DbPool pool, CachedSearchOptions options) {
  auto& rt = platform::shared_runtime();
  // A second call for the same query waits here and then finds the row the first one stored.
  auto guard = co_await orchestrator->lock.lock();
  // Hashes the exact bytes, so a query differing only in case or spacing has its own cache entry.
  const std::string hash = util::blake3_hex(query);

  // The length test turns stored texts such as "[]" or "null" into misses, so an empty answer is
  // searched again.
  static constexpr std::string_view kLookup =
      "SELECT results_json FROM web_search_cache WHERE query_hash = ?1 AND expires_at > CURRENT_TIMESTAMP "
      "AND length(results_json) > 4";
  // A failed query, no row and a non-text value all count as a miss, so a broken cache costs a
  // search but never an error.
  auto stored_text = [](Result<std::optional<db::Value>> v) -> std::optional<std::string> {
    if (!v || !*v || !(*v)->is_text()) return std::nullopt;
    return (*v)->as_text();
  };
  // The lookup is one read by key, shorter than the trip to a blocking-pool thread and back: it runs
  // here when a connection is free and the database unlocked, else on the blocking pool.
  std::optional<std::string> cached;
  if (auto now = pool.query_value_now(kLookup, {hash})) {
    cached = stored_text(std::move(*now));
  } else {
    cached = co_await rt.run_blocking([&pool, &hash, &stored_text] { return stored_text(pool.query_value(kLookup, {hash})); });
  }
  if (cached) {
    log::debug(kLog, "[web_search] cache hit: {}", query);
    co_return std::move(*cached);
  }

  // Taken before the provider search, so the crawl window includes it: with a 5 s window and
  // providers taking 2 s, the crawls get 3 s.
  const auto t0 = std::chrono::steady_clock::now();
  const web_search::WebSearchClient client = orchestrator->value.search_client;
  auto found = co_await web_search::search(client, query);
  if (!found) {
    const std::string& text = found.error().message;
    // A rate limit keeps its message without the prefix added to other provider errors.
    if (text.find("RATE_LIMIT_ERROR") != std::string::npos) co_return fail(text);
    co_return fail("WEB_SEARCH_ERR: " + text);
  }
  web_search::Hits results = std::move(*found);
  log::info(kLog, "[web_search] providers {} ms, {} result(s)", ms_since(t0), results.size());

  bool cache_allowed = true;
  std::size_t average = 400;
  if (!results.empty()) {
    std::size_t sum = 0;
    for (const auto& r : results) sum += r.snippet.size();
    // Whole-number division of byte lengths: snippets of 300 and 499 average 399 and trigger the
    // crawl, 300 and 501 average 400 and do not.
    average = sum / results.size();
  }
  if (results.empty() || average < 400) {
    const auto deadline = t0 + options.crawl_window;
    auto outcomes = co_await crawl_top_results(results, deadline, client);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (auto* t = std::get_if<PageCrawlOutcome::Text>(&outcomes[i])) {
        // Outcome i belongs to result i. A failed crawl keeps the provider's snippet and does not
        // stop caching.
        if (i < results.size()) results[i].snippet = cut_to_boundary(std::move(t->text), kCrawlTextLimit);
      } else if (std::holds_alternative<PageCrawlOutcome::DeadlineReached>(outcomes[i])) {
        // One unfinished page bars the whole answer from the cache, so the next call tries again
        // instead of reusing the thinner text for a day.
        cache_allowed = false;
      }
    }
    if (results.empty()) co_return fail("WEB_SEARCH_ERR: all providers returned no results");
  }

  std::string json;
  try {
    json = records::to_json(results);
  } catch (const std::exception& e) {
    co_return fail(std::string("WEB_SEARCH_SERIALIZE_ERR: ") + e.what());
  }
  if (cache_allowed) {
    // Awaited before returning, but its outcome is dropped, so a failed write still delivers the
    // answer. The conflict clause renews an expired row under the same hash.
    co_await rt.run_blocking([&] {
      (void)pool.execute(
          "INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
          "VALUES (?1, ?2, ?3, datetime('now', '+24 hours')) ON CONFLICT(query_hash) DO UPDATE SET "
          "results_json = excluded.results_json, expires_at = excluded.expires_at, created_at = CURRENT_TIMESTAMP",
          {hash, query, json});
    });
  }
  co_return json;
}

}  // namespace zembra::orchestrator
