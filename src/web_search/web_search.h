#pragma once
// The web-search library: one query in, a short list of hits out.
//
//   auto client = web_search::new_client(std::nullopt);            // keyless: SearXNG + Lite fan-out
//   auto hits = co_await web_search::search(client, "rust async");  // Result<std::vector<SearchResult>>
//   auto text = co_await web_search::fetch_page_text(client, url);  // page text for the crawl
//
// With a Brave Search key the Brave API alone is asked (one SearXNG request when it answers 429); without
// one, eleven requests (ten SearXNG instances and the DuckDuckGo Lite page) run at once and the first
// non-empty list wins. Every request runs on a thread of its own with a cancel token: the losers of the
// fan-out, and every request of a search its caller abandons, are cancelled (their connections closed).
// Two token buckets limit searches and page fetches. Log lines carry the target `web_search`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/clock.h"
#include "platform/http.h"
#include "records/web.h"
#include "util/result.h"

namespace zembra::web_search {

using records::SearchResult;
using Hits = std::vector<SearchResult>;

// Texts of the library.
inline constexpr std::string_view kSearchQuotaExhausted = "RATE_LIMIT_ERROR: search quota exhausted — retry in a moment";
inline constexpr std::string_view kScrapeQuotaExhausted = "scrape quota exhausted — skipping deep-crawl";
inline constexpr std::string_view kNoResults = "all search providers returned no results";
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36";
inline constexpr std::string_view kLiteAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr std::string_view kCrawlUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) ZEMBRA/1.0";

// A token bucket: at most `burst` tokens, starting full, one more every `period` (on the clock's steady
// time). try_acquire never waits; it is safe from any number of threads.
class QuotaLimiter {
 public:
  QuotaLimiter(platform::Clock::Duration period, std::uint32_t burst, platform::Clock& clock);
  bool try_acquire();

 private:
  std::mutex mu_;
  platform::Clock::Duration period_;
  std::uint32_t burst_;
  platform::Clock& clock_;
  double tokens_;
  platform::Clock::SteadyTime last_;
};

// Where the providers are and how long their requests may take. from_environment() reads the base-URL
// settings (config/endpoints.h) and ZEMBRA_CRAWL_ALLOW_LOOPBACK; the rest are the production values.
struct Settings {
  std::string brave_url;                       // scheme and host, no trailing "/"
  std::string ddg_lite_url;
  std::vector<std::string> searxng_instances;  // the default instance first, then the fan-out's others
  std::chrono::milliseconds brave_timeout{15'000};
  std::chrono::milliseconds searxng_timeout{5'000};
  std::chrono::milliseconds ddg_timeout{6'000};
  std::chrono::milliseconds page_timeout{15'000};
  std::size_t page_max_bytes = 2 * 1024 * 1024;  // page bodies are read this far, the rest dropped
  bool crawl_allow_loopback = false;              // for loopback stand-ins; private ranges stay refused
  platform::Clock* clock = nullptr;               // the quotas' clock; nullptr: the real one

  static Settings from_environment();
  const std::string& default_instance() const;   // searxng_instances[0]
};

// The shared HTTP client of a WebSearchClient: the settings every request of the client goes by.
struct HttpClient {
  Settings settings;
};

struct BraveMode {
  std::string key;
};
struct SearxngOnlyMode {
  std::string instance;
};
using WebSearchMode = std::variant<BraveMode, SearxngOnlyMode>;

// The client state. Copies share the HTTP client and both limiters.
struct WebSearchClient {
  WebSearchMode mode;
  std::string fallback_instance;
  std::shared_ptr<const HttpClient> http_client;
  std::shared_ptr<QuotaLimiter> search_limiter;
  std::shared_ptr<QuotaLimiter> scrape_limiter;
};

// Absent key: SearxngOnly with the default instance, 12 s search quota. Present (even ""): Brave, 3 s.
// Sends nothing, logs nothing.
WebSearchClient new_client(std::optional<std::string> key);
WebSearchClient new_client(std::optional<std::string> key, Settings settings);

// The search (quota, then Brave or the fan-out). Errors are the texts of the providers, the quota text,
// kNoResults.
asio::awaitable<Result<Hits>> search(WebSearchClient client, std::string query);  // holds shares of the client

// The providers, each one request on a thread of its own, cancelled when the awaiting task is abandoned.
asio::awaitable<Result<Hits>> brave_search(std::shared_ptr<const HttpClient> http, std::string key, std::string query);
asio::awaitable<Result<Hits>> searxng_search(std::shared_ptr<const HttpClient> http, std::string instance,
                                              std::string query);
asio::awaitable<Result<Hits>> duckduckgo_lite_search(std::shared_ptr<const HttpClient> http, std::string query);

// The page text for the crawl: one token of the client's scrape quota, then GET (http/https only,
// redirects included; a host any of whose addresses is not public (is_public_address) is refused before
// anything is sent, at every hop, with or without a proxy), at most settings.page_max_bytes of body, the
// text nodes outside script/style/nav/footer/header joined by blanks (nesting capped before parsing, see
// html::cap_nesting). Abandoned by its caller, the request is dropped.
asio::awaitable<Result<std::string>> fetch_page_text(WebSearchClient client, std::string url);

// The Lite page's parts, for tests: the results of one page's HTML (already decoded to UTF-8).
Hits parse_ddg_lite_page(std::string_view html);
// The text of a page's HTML (already decoded), as fetch_page_text extracts it.
std::string extract_page_text(std::string_view html);

std::string decode_result_link(std::string_view href);
std::string percent_decode(std::string_view text);  // octets that are not UTF-8 become U+FFFD

// Whether the crawl may connect to this numeric address ("10.0.0.1", "::ffff:127.0.0.1"): not when it is
// in one of IANA's special-purpose blocks (private, shared, link-local, documentation, benchmarking,
// multicast, reserved, unique-local, ...), judged by the IPv4 address inside for the mapped, NAT64 and
// 6to4 forms; loopback only with `allow_loopback`.
bool is_public_address(const std::string& address, bool allow_loopback);

// Requests of this library still running on their threads (cancelled ones end within ~50 ms).
int requests_in_flight();

}  // namespace zembra::web_search
