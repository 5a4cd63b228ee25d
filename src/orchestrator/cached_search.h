#pragma once
// The chat pipeline's web search: a 24-hour cache in web_search_cache, the provider search on a miss, and
// a crawl of the first two result pages when the snippets are short (their page text replaces the
// snippet). The Orchestrator's lock is held for the whole call; a caller that gives up drops everything
// (lock released, page requests cancelled, nothing cached).
//
//   Result<std::string> json = co_await orchestrator::cached_web_search(orch, "query", pool);
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "db/pool.h"
#include "orchestrator/orchestrator.h"
#include "util/result.h"
#include "web_search/web_search.h"

namespace zembra::orchestrator {

namespace PageCrawlOutcome {
struct Text {
  std::string text;
};
struct Failed {
  Error error;
};
struct DeadlineReached {};
struct NoUrl {};
}  // namespace PageCrawlOutcome
using CrawlOutcome = std::variant<PageCrawlOutcome::Text, PageCrawlOutcome::Failed, PageCrawlOutcome::DeadlineReached,
                                  PageCrawlOutcome::NoUrl>;

using Deadline = std::chrono::steady_clock::time_point;

struct CachedSearchOptions {
  std::chrono::milliseconds crawl_window{6'000};  // the crawl ends this long after the provider search began
};

inline constexpr std::size_t kCrawlTextLimit = 2000;  // bytes of page text kept in a snippet

asio::awaitable<Result<std::string>> cached_web_search(OrchestratorHandle orchestrator, std::string query,
                                                       db::DbPool pool, CachedSearchOptions options = {});

// Positions 0 and 1 crawled concurrently under one deadline.
asio::awaitable<std::array<CrawlOutcome, 2>> crawl_top_results(const web_search::Hits& results, Deadline deadline,
                                                              const web_search::WebSearchClient& client);
asio::awaitable<CrawlOutcome> crawl_result_page(std::optional<std::string> url, Deadline deadline,
                                                web_search::WebSearchClient client);

// The longest prefix of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string cut_to_boundary(std::string text, std::size_t limit);

}  // namespace zembra::orchestrator
