/*
 * Runs web searches and page fetches as blocking requests on threads of their own and hands the
 * results back through awaitables. new_client picks the mode once: with a key, a search asks Brave
 * and turns to one SearXNG instance on a rate limit; without one, fan_out races the SearXNG
 * instances against DuckDuckGo Lite and takes the first list that is not empty. Two token buckets,
 * shared by the copies of a client, are asked before anything is sent. Page fetches carry an
 * address check built on is_public_address, and the HTML helpers turn the reply into text.
 */
#include "web_search/web_search.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "config/endpoints.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/record.h"
#include "util/utf8.h"
#include "web_search/html.h"

namespace zembra::web_search {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "@web_search";

using http::form_encode;

// One request: whether the reply's head arrived, the head, the body read so far and the transport error.
struct Exchange {
  // Tells "no reply at all" from "a reply that broke off": with `head` set and `error` set too,
  // status and headers are valid but the body may be incomplete.
  bool head = false;
  http::Response response;
  std::string body;
  std::optional<Error> error;
  bool truncated = false;  // the body was longer than the cap
};

// Blocks until the reply is read, fails or reaches the cap. The default cap is the largest size_t,
// which in effect means no cap.
Exchange exchange(const http::Request& request, const http::CancelToken& token,
                  std::size_t cap = static_cast<std::size_t>(-1)) {
  Exchange x;
  auto r = http::send_streaming(
      request,
      [&](const http::Response& head) {
        x.head = true;
        x.response = head;
        return true;
      },
      [&](std::string_view chunk) {
        // The body never grows past the cap, so the subtraction cannot wrap, while adding the two
        // sizes could overflow. With a cap of 10 and 8 bytes read, a chunk of 5 gives 2 more bytes
        // and ends the transfer.
        if (chunk.size() > cap - x.body.size()) {
          x.body.append(chunk.substr(0, cap - x.body.size()));
          x.truncated = true;  // the rest is not read
          return false;
        }
        x.body.append(chunk);
        return true;
      },
      &token);
  if (!r) x.error = r.error();
  return x;
}

// The tests run from the outside in: no head, then the status, then a body that broke off, then
// JSON that does not parse. A later test relies on the earlier ones having passed.
Result<Hits> brave_blocking(const HttpClient& http, const std::string& key, const std::string& query,
                            const http::CancelToken& token) {
  http::Request req;
  req.url = http.settings.brave_url + "/res/v1/web/search?q=" + form_encode(query) + "&count=5";
  req.headers = {{"X-Subscription-Token", key}, {"Accept", "application/json"}};
  req.timeout = http.settings.brave_timeout;
  Exchange x = exchange(req, token);
  if (!x.head) return fail("Network failure during Brave search");
  // search looks for "RATE_LIMIT_ERROR" in this text to decide on the fallback, so the marker has
  // to stay if the wording changes.
  if (x.response.status == 429)
    return fail("RATE_LIMIT_ERROR: Brave Search API rate limit exceeded (20 req/min). Falling back to SearXNG.");
  if (!x.response.ok()) return fail("Brave Search API error: HTTP " + http::status_text(x.response.status));
  // The head came but the body broke off; what was read is not worth parsing and is reported like
  // broken JSON.
  if (x.error) return fail("Malformed Brave Search JSON response");
  auto reply = records::from_json<records::BraveResponse>(x.body);
  if (!reply) return fail("Malformed Brave Search JSON response");
  Hits out;
  // A reply without a `web` part is an empty list, not a failure. The strings are moved out, since
  // `reply` is not used again.
  if (reply->web)
    for (auto& r : reply->web->results) out.push_back({std::move(r.title), std::move(r.url), std::move(r.description)});
  return out;
}

Result<Hits> searxng_blocking(const HttpClient& http, const std::string& instance, const std::string& query,
                              const http::CancelToken& token) {
  http::Request req;
  req.url = instance + "/search?q=" + form_encode(query) + "&format=json&categories=general";
  req.headers = {{"User-Agent", std::string(kBrowserUserAgent)}};
  req.timeout = http.settings.searxng_timeout;
  Exchange x = exchange(req, token);
  if (!x.head) return fail("Network failure during SearXNG search");
  if (x.response.status == 429) return fail("RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s.");
  if (!x.response.ok()) return fail("SearXNG error: HTTP " + http::status_text(x.response.status));
  if (x.error) return fail("Malformed SearXNG JSON response");
  auto reply = records::from_json<records::SearxResponse>(x.body);
  if (!reply) return fail("Malformed SearXNG JSON response");
  Hits out;
  for (auto& r : reply->results) {
    // The request names no number of results, so the limit of five, which Brave gets in its query,
    // is kept here.
    if (out.size() == 5) break;
    out.push_back({std::move(r.title), std::move(r.url), std::move(r.content)});
  }
  return out;
}

// The query goes in a form body instead of the URL. There is no limit of five here because
// collect_ddg_results already stops at five pairs.
Result<Hits> ddg_blocking(const HttpClient& http, const std::string& query, const http::CancelToken& token) {
  http::Request req;
  req.method = "POST";
  req.url = http.settings.ddg_lite_url + "/lite/";
  req.headers = {{"User-Agent", std::string(kBrowserUserAgent)},
                 {"Accept", std::string(kLiteAccept)},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "q=" + form_encode(query) + "&b=";
  req.timeout = http.settings.ddg_timeout;
  Exchange x = exchange(req, token);
  if (!x.head) return fail("Network failure during DuckDuckGo Lite search");
  if (!x.response.ok()) return fail("DuckDuckGo Lite error: HTTP " + http::status_text(x.response.status));
  if (x.error) return fail("Failed to read DDG Lite response");
  return parse_ddg_lite_page(html::decode_body(x.body, x.response.header("content-type")));
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  return (a & mask) == (net & mask);
}

Result<std::string> page_text_blocking(const HttpClient& http, const std::string& url, const http::CancelToken& token) {
  http::Request req;
  req.url = url;
  req.headers = {{"User-Agent", std::string(kCrawlUserAgent)}};
  req.timeout = http.settings.page_timeout;
  req.follow_redirects = true;
  const bool loopback = http.settings.crawl_allow_loopback;
  // The decision is made on the numeric address, not on the host name in the URL. The flag is
  // captured by value, so the callback holds no reference to the settings.
  req.allow_address = [loopback](const std::string& address) { return is_public_address(address, loopback); };
  Exchange x = exchange(req, token, http.settings.page_max_bytes);
  // Unlike in the searches, the error comes first and its own message is passed on; a page that
  // failed midway gives no partial text.
  if (x.error) return fail(x.error->message);
  if (!x.head) return fail("no HTTP response");
  return extract_page_text(html::decode_body(x.body, x.response.header("content-type")));
}

// One request on a thread of its own; an exception on that thread becomes a failure. Not a coroutine (see
// platform/own_thread.h).
template <class T, class F>
asio::awaitable<Result<T>> run_job(F fn) {
  // `fn` is moved into the job, so it must own what it uses: the caller's locals may be gone while
  // the thread still runs.
  return platform::own_thread::run<Result<T>>(
      platform::shared_runtime().executor(), [fn = std::move(fn)](const http::CancelToken& t) -> Result<T> {
        try {
          return fn(t);
        } catch (const std::exception& e) {
          return fail(std::string("unexpected failure: ") + e.what());
        }
      });
}

}  // namespace

int requests_in_flight() { return platform::own_thread::in_flight(); }

// ------------------------------------------------------------------------------------------- quota

QuotaLimiter::QuotaLimiter(platform::Clock::Duration period, std::uint32_t burst, platform::Clock& clock)
    : period_(period), burst_(burst), clock_(clock), tokens_(burst), last_(clock.steady_now()) {}

// A bucket that starts full and gains one token per period, up to `burst`. With a period of 6 s
// and a burst of 2, two calls at once pass, a third after 3 s finds 0.5 and is refused, and one
// after 6 s finds 1.0 and passes. The lock makes refill and take one step for callers on several
// threads.
bool QuotaLimiter::try_acquire() {
  std::lock_guard lock(mu_);
  const auto now = clock_.steady_now();
  // Time is booked on refused calls as well, so `last_` moves together with the fraction just
  // added and no interval is counted twice.
  if (now > last_) {
    tokens_ = std::min<double>(burst_, tokens_ + std::chrono::duration<double>(now - last_) /
                                                     std::chrono::duration<double>(period_));
    last_ = now;
  }
  // The small margin lets a token pass that was summed from fractions and came out a hair below
  // 1.0.
  if (tokens_ + 1e-9 < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

// ------------------------------------------------------------------------------------------- client

Settings Settings::from_environment() {
  Settings s;
  s.brave_url = config::brave_api_url();
  s.ddg_lite_url = config::ddg_lite_url();
  s.searxng_instances = config::searxng_instances();
  const char* v = std::getenv("ZEMBRA_CRAWL_ALLOW_LOOPBACK");
  // Only the exact value "1" turns this on; unset, empty or "true" leaves it off.
  s.crawl_allow_loopback = v != nullptr && std::string_view(v) == "1";
  return s;
}

// Hands out a reference, so the case without instances needs a string that outlives the call: the
// static one. Otherwise the reference points into this Settings and is good only as long as its
// list is unchanged.
const std::string& Settings::default_instance() const {
  static const std::string kNone;
  return searxng_instances.empty() ? kNone : searxng_instances.front();
}

WebSearchClient new_client(std::optional<std::string> key) { return new_client(std::move(key), Settings::from_environment()); }

WebSearchClient new_client(std::optional<std::string> key, Settings settings) {
  platform::Clock& clock = settings.clock != nullptr ? *settings.clock : platform::real_clock();
  WebSearchClient c;
  // One page fetch per 6 s, two at once. The limiters sit behind shared_ptr, so copies of the
  // client, which the functions below take by value, draw on the same quota.
  c.scrape_limiter = std::make_shared<QuotaLimiter>(6s, 2, clock);
  c.http_client = std::make_shared<const HttpClient>(HttpClient{std::move(settings)});
  // Read from the stored settings, because the parameter has just been moved from. The reference
  // stays good while `c` holds the HttpClient.
  const std::string& instance = c.http_client->settings.default_instance();
  if (key) {
    c.mode = BraveMode{std::move(*key)};
    // One token per 3 s is 20 a minute; the 12 s without a key make 5 a minute. These match the
    // limits named in the rate-limit messages above.
    c.search_limiter = std::make_shared<QuotaLimiter>(3s, 1, clock);
  } else {
    c.mode = SearxngOnlyMode{instance};
    c.search_limiter = std::make_shared<QuotaLimiter>(12s, 1, clock);
  }
  c.fallback_instance = instance;
  return c;
}

// ------------------------------------------------------------------------------------------- providers

// The providers are plain functions that start their request and hand back its awaitable.
asio::awaitable<Result<Hits>> brave_search(std::shared_ptr<const HttpClient> http, std::string key, std::string query) {
  // The job captures the shared_ptr itself, so the settings stay alive as long as the request's
  // thread uses them, even if the client is gone. The other providers do the same.
  return run_job<Hits>([http, key = std::move(key), query = std::move(query)](const http::CancelToken& t) {
    return brave_blocking(*http, key, query, t);
  });
}

asio::awaitable<Result<Hits>> searxng_search(std::shared_ptr<const HttpClient> http, std::string instance,
                                              std::string query) {
  return run_job<Hits>([http, instance = std::move(instance), query = std::move(query)](const http::CancelToken& t) {
    return searxng_blocking(*http, instance, query, t);
  });
}

asio::awaitable<Result<Hits>> duckduckgo_lite_search(std::shared_ptr<const HttpClient> http, std::string query) {
  return run_job<Hits>([http, query = std::move(query)](const http::CancelToken& t) { return ddg_blocking(*http, query, t); });
}

// ------------------------------------------------------------------------------------------- search

namespace {

// Takes the first list with hits to arrive, whatever the order of the providers. Failures and
// empty lists are passed over until none is pending.
asio::awaitable<Result<Hits>> fan_out(WebSearchClient client, std::string instance, std::string query) {
  auto http = client.http_client;
  std::vector<std::string> instances{instance};
  const auto& all = http->settings.searxng_instances;
  // Starts at 1 because entry 0 is the default instance, which new_client stored in the mode and
  // which is already the first in the list.
  for (std::size_t i = 1; i < all.size(); ++i) instances.push_back(all[i]);
  // One more for DuckDuckGo Lite: three configured instances give jobs 0 to 2 for them, job 3 for
  // Lite and n = 4.
  const std::size_t n = instances.size() + 1;

  auto ex = co_await asio::this_coro::executor;
  auto group = platform::own_thread::make_group<Result<Hits>>(ex, n);
  platform::own_thread::CancelOnExit<Result<Hits>> guard{group};
  for (std::size_t i = 0; i < instances.size(); ++i)
    platform::own_thread::start_job<Result<Hits>>(group, i, [http, base = instances[i], query](const http::CancelToken& t) {
      return searxng_blocking(*http, base, query, t);
    });
  platform::own_thread::start_job<Result<Hits>>(group, n - 1,
                                  [http, query](const http::CancelToken& t) { return ddg_blocking(*http, query, t); });

  std::optional<Error> last_error;
  std::size_t pending = n;
  while (pending > 0) {
    // Each job is counted as exactly one message, so `pending` must go down before any `continue`,
    // or the loop would wait for a message that is not coming.
    auto message = co_await group->done.async_receive(asio::use_awaitable);
    --pending;
    if (message.second.index() == 1) continue;  // ended abnormally: skipped
    Result<Hits> r = std::move(std::get<0>(message.second));
    if (!r) {
      log::debug(kLog, "[web-search] provider error: {}", r.error().message);
      last_error = r.error();
      continue;
    }
    // An empty list does not win, since a slower provider may still have hits.
    if (r->empty()) continue;
    // A winner: the others are cancelled, and waited for, so none of their requests outlives the search.
    group->cancel_all();
    while (pending > 0) {
      co_await group->done.async_receive(asio::use_awaitable);
      --pending;
    }
    co_return std::move(*r);
  }
  // One failure is enough to report an error, even if other providers answered with empty lists;
  // of several, the last to arrive is kept. "No results" is left for searches in which no provider
  // reported an error.
  if (last_error) co_return std::unexpected(*last_error);
  co_return fail(std::string(kNoResults));
}

}  // namespace

// One token pays for the whole search: neither the fallback nor the fan-out takes another. As this
// is a coroutine, the token is taken when the awaitable is run, not when search is called.
asio::awaitable<Result<Hits>> search(WebSearchClient client, std::string query) {
  if (!client.search_limiter->try_acquire()) co_return fail(std::string(kSearchQuotaExhausted));
  if (const auto* brave = std::get_if<BraveMode>(&client.mode)) {
    // `brave` points into `client`, a by-value parameter that lives in the coroutine frame, so it
    // stays good across the wait. The query is copied because the fallback may need it.
    auto r = co_await brave_search(client.http_client, brave->key, query);
    // Hits, even an empty list, and failures other than a rate limit go straight back to the
    // caller.
    if (r || r.error().message.find("RATE_LIMIT_ERROR") == std::string::npos) co_return r;
    log::warn(kLog, "[web-search] Brave API rate-limited (server 429) — falling back to SearXNG for this query");
    co_return co_await searxng_search(client.http_client, client.fallback_instance, std::move(query));
  }
  std::string instance = std::get<SearxngOnlyMode>(client.mode).instance;
  co_return co_await fan_out(client, std::move(instance), std::move(query));
}

// ------------------------------------------------------------------------------------------- page text

namespace {

// IANA's special-purpose IPv4 blocks that no public page lives at (loopback apart: it is the caller's choice).
bool special_v4(std::uint32_t a) {
  struct Block {
    std::uint32_t net;
    int bits;
  };
  static constexpr Block kBlocks[] = {
      {0x00000000u, 8},   // 0.0.0.0/8, "this network"
      {0x0A000000u, 8},   // 10.0.0.0/8, private
      {0x64400000u, 10},  // 100.64.0.0/10, shared address space
      {0xA9FE0000u, 16},  // 169.254.0.0/16, link-local
      {0xAC100000u, 12},  // 172.16.0.0/12, private
      {0xC0000000u, 24},  // 192.0.0.0/24, protocol assignments
      {0xC0000200u, 24},  // 192.0.2.0/24, documentation
      {0xC0586300u, 24},  // 192.88.99.0/24, former 6to4 relays
      {0xC0A80000u, 16},  // 192.168.0.0/16, private
      {0xC6120000u, 15},  // 198.18.0.0/15, benchmarking
      {0xC6336400u, 24},  // 198.51.100.0/24, documentation
      {0xCB007100u, 24},  // 203.0.113.0/24, documentation
      {0xE0000000u, 4},   // 224.0.0.0/4, multicast
      {0xF0000000u, 4},   // 240.0.0.0/4, reserved, and the broadcast address
  };
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [a](const Block& b) { return in_v4(a, b.net, b.bits); });
}

// Reads four bytes in network order into a host-order number, the form in_v4 compares: C0 A8 00 01
// becomes 0xC0A80001, 192.168.0.1.
std::uint32_t v4_at(const unsigned char* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// Compares byte by byte, with a mask on the byte the prefix ends in.
bool prefix6(const unsigned char* b, std::initializer_list<unsigned char> bytes, int bits) {
  int i = 0;
  for (unsigned char want : bytes) {
    const int left = bits - 8 * i;
    if (left <= 0) break;
    // With {0xFC} and 7 bits the mask is 0xFE, so first bytes 0xFC and 0xFD both match. With
    // {0xFE, 0x80} and 10 bits the second byte gets mask 0xC0, which takes in fe80 to febf.
    const unsigned char mask = left >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - left));
    if ((b[i] & mask) != (want & mask)) return false;
    ++i;
  }
  return true;
}

bool allowed_v4(std::uint32_t v4, bool allow_loopback) {
  // Loopback is decided here, ahead of special_v4, whose table does not list it.
  if (in_v4(v4, 0x7F000000u, 8)) return allow_loopback;  // 127.0.0.0/8
  return !special_v4(v4);
}

}  // namespace

// Takes numeric addresses only: a host name, or an IPv6 address with a zone such as
// "fe80::1%eth0", does not parse and is refused. What parses is allowed unless a rule below turns
// it down, so a new special range needs a line of its own.
bool is_public_address(const std::string& address, bool allow_loopback) {
  in_addr a4{};
  // The address arrives in network byte order; ntohl brings it to the host order of the block
  // table.
  if (inet_pton(AF_INET, address.c_str(), &a4) == 1) return allowed_v4(ntohl(a4.s_addr), allow_loopback);
  in6_addr a6{};
  if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) return false;
  const unsigned char* b = a6.s6_addr;
  static const unsigned char kZero[16] = {0};
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Must come before the test for twelve zero bytes further down, which ::1 would also meet, so
  // that the caller's choice counts.
  if (std::memcmp(b, kLoop, 16) == 0) return allow_loopback;  // ::1
  if (std::memcmp(b, kZero, 16) == 0) return false;           // ::, unspecified
  // Forms that carry an IPv4 address: the address inside decides.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return allowed_v4(v4_at(b + 12), allow_loopback);  // ::ffff:0:0/96
  if (prefix6(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96))
    return allowed_v4(v4_at(b + 12), false);                   // 64:ff9b::/96, NAT64
  if (prefix6(b, {0x20, 0x02}, 16)) return allowed_v4(v4_at(b + 2), false);  // 2002::/16, 6to4
  if (std::memcmp(b, kZero, 12) == 0) return false;            // ::a.b.c.d, deprecated compatible form
  // IANA's special-purpose IPv6 blocks.
  if (prefix6(b, {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01}, 48)) return false;  // 64:ff9b:1::/48, local NAT64
  if (prefix6(b, {0x01, 0x00, 0, 0, 0, 0, 0, 0}, 64)) return false;        // 100::/64, discard
  // The third byte is compared without its lowest bit, so 2001:0:: to 2001:1ff:: are refused,
  // while 2001:4860:: passes this line.
  if (prefix6(b, {0x20, 0x01, 0x00}, 23)) return false;                    // 2001::/23, protocol assignments
  if (prefix6(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return false;              // 2001:db8::/32, documentation
  if (prefix6(b, {0x3F, 0xFF}, 20)) return false;                          // 3fff::/20, documentation
  if (prefix6(b, {0x5F, 0x00}, 16)) return false;                          // 5f00::/16, segment routing
  if (prefix6(b, {0xFC}, 7)) return false;                                 // fc00::/7, unique local
  if (prefix6(b, {0xFE, 0x80}, 10)) return false;                          // fe80::/10, link-local
  if (prefix6(b, {0xFE, 0xC0}, 10)) return false;                          // fec0::/10, old site-local
  if (prefix6(b, {0xFF}, 8)) return false;                                 // ff00::/8, multicast
  return true;
}

// A plain function, not a coroutine, so the token is taken at the call, even if the awaitable is
// never awaited.
asio::awaitable<Result<std::string>> fetch_page_text(WebSearchClient client, std::string url) {
  if (!client.scrape_limiter->try_acquire())
    return run_job<std::string>([](const http::CancelToken&) -> Result<std::string> {
      return fail(std::string(kScrapeQuotaExhausted));  // nothing is sent
    });
  return run_job<std::string>([http = client.http_client, url = std::move(url)](const http::CancelToken& t) {
    return page_text_blocking(*http, url, t);
  });
}

// ------------------------------------------------------------------------------------------- links

std::string percent_decode(std::string_view text) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be there and be hex; otherwise the '%' is copied as it stands, so "100%"
    // and "%zz" come out unchanged. A '+' is not turned into a blank.
    if (text[i] == '%' && i + 2 < text.size() && hexval(text[i + 1]) >= 0 && hexval(text[i + 2]) >= 0) {
      out += static_cast<char>(hexval(text[i + 1]) * 16 + hexval(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Checked only once the whole text is decoded, as one character may come from several escapes:
  // "%C3%A9" is a single é.
  return utf8::to_valid_lossy(out);
}

// Result links may carry their target in the `uddg` parameter: "/l/?uddg=a%2Fb&x=1" gives "a/b".
// An href without it is returned unchanged, not decoded.
std::string decode_result_link(std::string_view href) {
  auto pos = href.find("uddg=");
  if (pos == std::string_view::npos) return std::string(href);
  std::string_view v = href.substr(pos + 5);
  // Cut before decoding, so an escaped "%26" inside the target does not end it early.
  v = v.substr(0, v.find('&'));
  return percent_decode(v);
}

}  // namespace zembra::web_search
