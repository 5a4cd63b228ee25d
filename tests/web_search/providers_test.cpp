// The web-search library against loopback stand-ins: requests as the services expect them, every
// failure text, quotas on a manual clock, Brave's 429 fallback and the keyless fan-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/http.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "web_search/web_search.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;
using web_search::Hits;

std::string searx_body(int n, const std::string& tag = "s") {
  std::string out = R"({"query":"q","results":[)";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"title":")" + tag + std::to_string(i) + R"(","url":"https://)" + tag + std::to_string(i) +
           R"(.test/","content":"c)" + std::to_string(i) + R"(","engine":"x"})";
  }
  return out + "]}";
}

std::string lite_page(int links, int cells) {
  std::string out = "<html><body><table>";
  // Runs to the larger of the two counts; each row is written only while its own count lasts.
  for (int i = 0; i < std::max(links, cells); ++i) {
    if (i < links)
      out += R"(<tr><td><a rel="nofollow" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fd)" + std::to_string(i) +
             R"(.test%2F&amp;rut=1" class='result-link'>Title )" + std::to_string(i) + "</a></td></tr>";
    if (i < cells) out += R"(<tr><td class="result-snippet">Snippet )" + std::to_string(i) + "</td></tr>";
  }
  return out + "</table></body></html>";
}

// A 200 reply with a body and a content type; the type is a parameter for the charset tests.
StubReply html_reply(std::string body, std::string type = "text/html; charset=utf-8") {
  return {.status = 200, .body = std::move(body), .content_type = std::move(type)};
}

// A closed loopback port: a stand-in started and stopped.
std::string closed_url() {
  // The address is taken while the server still runs; once it is stopped, connecting there fails
  // instead of waiting for a timeout.
  StubServer s;
  std::string url = s.url();
  s.stop();
  return url;
}

struct Env {
  StubServer brave, ddg;
  // Held by pointer so that each server stays where it is while the vector grows.
  std::vector<std::unique_ptr<StubServer>> searx;
  platform::ManualClock clock;
  // Ten instances match the keyless fan-out tests; tests of a single provider pass 0 or 1 to start
  // fewer servers.
  explicit Env(int instances = 10) {
    for (int i = 0; i < instances; ++i) searx.push_back(std::make_unique<StubServer>());
  }
  web_search::Settings settings() {
    web_search::Settings s;
    s.brave_url = brave.url();
    s.ddg_lite_url = ddg.url();
    // Instances are listed in the order of `searx`, so searx[0] is the first one the client knows,
    // the one the Brave fallback asks.
    for (auto& x : searx) s.searxng_instances.push_back(x->url());
    s.brave_timeout = 2s;
    s.searxng_timeout = 2s;
    s.ddg_timeout = 2s;
    s.clock = &clock;
    return s;
  }
  // For calling one provider directly, without the choice of mode and the quota that go with a
  // full client.
  std::shared_ptr<const web_search::HttpClient> http() {
    return std::make_shared<const web_search::HttpClient>(web_search::HttpClient{settings()});
  }
  // Searches received by all instances together, to show that none was asked or exactly one.
  std::size_t searx_requests() {
    std::size_t n = 0;
    for (auto& x : searx) n += x->count("/search");
    return n;
  }
};

// Leaves the hits out, so a success can only equal "(ok)"; tests that need the hits compare them
// separately.
std::string err(const Result<Hits>& r) { return r ? "(ok)" : r.error().message; }

TEST(Providers, BraveRequestAndHits) {
  Env env(1);
  // The reply has members that the hits do not use ("type", "age"), a description with markup and
  // a leading space, and an empty description.
  env.brave.on("GET", "/res/v1/web/search",
               {.body = R"({"type":"search","web":{"results":[{"title":"A","url":"https://a.test","description":" d <b>1</b>","age":"x"},)"
                        R"({"title":"B","url":"https://b.test","description":""}]}})"});
  // The query holds what form encoding has to change: the space becomes "+", "&" becomes %26, "="
  // becomes %3D, and é becomes its two UTF-8 bytes, %C3%A9.
  auto hits = test::run_task(web_search::brave_search(env.http(), "k \t1", "a b&c=é"));
  ASSERT_TRUE(hits) << err(hits);
  // Descriptions arrive as they were sent: the markup and the leading space stay, and an empty one
  // is no error.
  EXPECT_EQ(*hits, (Hits{{"A", "https://a.test", " d <b>1</b>"}, {"B", "https://b.test", ""}}));
  auto req = env.brave.requests().at(0);
  EXPECT_EQ(req.query, "q=a+b%26c%3D%C3%A9&count=5");
  EXPECT_EQ(req.header("X-Subscription-Token"), "k \t1");  // sent unchanged
  EXPECT_EQ(req.header("Accept"), "application/json");
  // Brave gets no User-Agent at all, unlike SearXNG and Lite, which get the browser's.
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
}

TEST(Providers, SearxngRequestKeepsFiveAndDefaultsContent) {
  Env env(1);
  std::string body = searx_body(8);
  // Cuts the member `,"content":"c1"`, which is exactly 15 characters, out of hit 1; the comma
  // goes with it, so the JSON stays valid.
  body.replace(body.find(R"(,"content":"c1")"), 15, "");
  env.searx[0]->on("GET", "/search", {.body = body});
  auto hits = test::run_task(web_search::searxng_search(env.http(), env.searx[0]->url(), "x y"));
  ASSERT_TRUE(hits) << err(hits);
  // Eight hits came back and the first five are kept.
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ(hits->at(0), (web_search::SearchResult{"s0", "https://s0.test/", "c0"}));
  // A missing content gives an empty snippet. Brave is stricter: there, a hit without a
  // description makes the whole reply malformed.
  EXPECT_EQ(hits->at(1).snippet, "");
  auto req = env.searx[0]->requests().at(0);
  EXPECT_EQ(req.query, "q=x+y&format=json&categories=general");
  EXPECT_EQ(req.header("User-Agent"), std::string(web_search::kBrowserUserAgent));
}

TEST(Providers, LiteRequestAndPage) {
  Env env(0);
  // Seven links and six snippets make six pairs, of which five are kept.
  env.ddg.on("POST", "/lite/", html_reply(lite_page(7, 6)));
  auto hits = test::run_task(web_search::duckduckgo_lite_search(env.http(), "a b"));
  ASSERT_TRUE(hits) << err(hits);
  ASSERT_EQ(hits->size(), 5u);
  EXPECT_EQ(hits->at(0), (web_search::SearchResult{"Title 0", "https://d0.test/", "Snippet 0"}));
  auto req = env.ddg.requests().at(0);
  // Lite takes the query as a form in the POST body, not in the URL, with a second field "b" that
  // is left empty.
  EXPECT_EQ(req.body, "q=a+b&b=");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.header("Accept"), std::string(web_search::kLiteAccept));
  EXPECT_EQ(req.header("User-Agent"), std::string(web_search::kBrowserUserAgent));
}

TEST(Providers, LitePageDecodedByItsCharset) {
  Env env(0);
  // The attributes have no quotes and the link stands outside the table, and both are still found.
  env.ddg.on("POST", "/lite/",
             html_reply("<a class=result-link href=/x>Caf\xE9</a><table><tr><td class=result-snippet>\x80 5</td></tr></table>",
                        "text/html; charset=windows-1252"));
  auto hits = test::run_task(web_search::duckduckgo_lite_search(env.http(), "q"));
  ASSERT_TRUE(hits) << err(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->at(0).title, "Caf\xC3\xA9");
  // Byte 80 is the euro sign in windows-1252, which is E2 82 AC in UTF-8, so the declared charset
  // has to be applied before the page is parsed.
  EXPECT_EQ(hits->at(0).snippet, "\xE2\x82\xAC 5");
  // Undecodable UTF-8 bytes become replacement characters.
  env.ddg.on("POST", "/lite/",
             html_reply("<a class=result-link href=/x>A\xFF</a><table><tr><td class=result-snippet>s</td></tr></table>",
                        "text/html"));
  hits = test::run_task(web_search::duckduckgo_lite_search(env.http(), "q"));
  ASSERT_TRUE(hits);
  // No charset is declared here, so the page is read as UTF-8. FF can never occur in UTF-8 and
  // becomes U+FFFD, the bytes EF BF BD, while the text around it is kept.
  EXPECT_EQ(hits->at(0).title, "A\xEF\xBF\xBD");
}

TEST(Providers, FailureTexts) {
  struct Case {
    const char* what;
    int provider;  // 0 Brave, 1 SearXNG, 2 Lite
    StubReply reply;
    std::string error;
  };
  // The start of a valid reply. The rest is sent 900 ms later, so the status and the headers
  // arrive in time and the timeout strikes in the middle of the body.
  const std::string cut_body = R"({"web":{"results":[)";
  // Delays come in two kinds. A reply held back for 600 ms never begins within the timeout and
  // counts as a network failure. A body cut halfway has already begun, so it is reported as a
  // malformed or unreadable response. Status 999 covers a code with no standard reason phrase.
  std::vector<Case> cases = {
      {"brave 429", 0, {.status = 429, .body = "{}"},
       "RATE_LIMIT_ERROR: Brave Search API rate limit exceeded (20 req/min). Falling back to SearXNG."},
      {"brave 401", 0, {.status = 401, .body = "{}"}, "Brave Search API error: HTTP 401 Unauthorized"},
      {"brave 999", 0, {.status = 999, .body = "{}"}, "Brave Search API error: HTTP 999 <unknown status code>"},
      {"brave hit without description", 0, {.body = R"({"web":{"results":[{"title":"t","url":"u"}]}})"},
       "Malformed Brave Search JSON response"},
      {"brave html", 0, {.body = "<html>", .content_type = "text/html"}, "Malformed Brave Search JSON response"},
      {"brave too slow", 0, {.body = "{}", .delay = 600ms}, "Network failure during Brave search"},
      {"brave body cut", 0, {.chunks = {cut_body, "]}}"}, .chunk_delay = 900ms}, "Malformed Brave Search JSON response"},
      {"searx 429", 1, {.status = 429, .body = "{}"},
       "RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s."},
      {"searx 503", 1, {.status = 503, .body = "{}"}, "SearXNG error: HTTP 503 Service Unavailable"},
      {"searx without results", 1, {.body = "{}"}, "Malformed SearXNG JSON response"},
      {"searx too slow", 1, {.body = "{}", .delay = 600ms}, "Network failure during SearXNG search"},
      {"searx body cut", 1, {.chunks = {R"({"results":[)", "]}"}, .chunk_delay = 900ms}, "Malformed SearXNG JSON response"},
      {"lite 429", 2, {.status = 429, .body = ""}, "DuckDuckGo Lite error: HTTP 429 Too Many Requests"},
      {"lite 500", 2, {.status = 500, .body = ""}, "DuckDuckGo Lite error: HTTP 500 Internal Server Error"},
      {"lite too slow", 2, {.body = "", .delay = 600ms}, "Network failure during DuckDuckGo Lite search"},
      {"lite body cut", 2, {.content_type = "text/html", .chunks = {"<html>", "</html>"}, .chunk_delay = 900ms},
       "Failed to read DDG Lite response"},
  };
  for (auto& c : cases) {
    // A new set of servers for each case, so that no route from an earlier case is left.
    Env env(1);
    auto settings = env.settings();
    // 400 ms lies below both the 600 ms and the 900 ms delay, so the slow cases end by timeout,
    // and quickly.
    settings.brave_timeout = settings.searxng_timeout = settings.ddg_timeout = 400ms;
    // Built by hand because env.http() would use the default 2 s timeouts, under which the slow
    // replies would arrive.
    auto http = std::make_shared<const web_search::HttpClient>(web_search::HttpClient{settings});
    Result<Hits> r;
    if (c.provider == 0) {
      env.brave.on("GET", "/res/v1/web/search", c.reply);
      r = test::run_task(web_search::brave_search(http, "k", "q"));
    } else if (c.provider == 1) {
      env.searx[0]->on("GET", "/search", c.reply);
      r = test::run_task(web_search::searxng_search(http, env.searx[0]->url(), "q"));
    } else {
      env.ddg.on("POST", "/lite/", c.reply);
      r = test::run_task(web_search::duckduckgo_lite_search(http, "q"));
    }
    EXPECT_EQ(err(r), c.error) << c.what;
  }
  // Nothing listening.
  web_search::Settings s;
  s.brave_url = s.ddg_lite_url = closed_url();
  auto http = std::make_shared<const web_search::HttpClient>(web_search::HttpClient{s});
  EXPECT_EQ(err(test::run_task(web_search::brave_search(http, "k", "q"))), "Network failure during Brave search");
  // The SearXNG address is an argument and not a setting, so the same closed address is passed in.
  EXPECT_EQ(err(test::run_task(web_search::searxng_search(http, s.brave_url, "q"))), "Network failure during SearXNG search");
  EXPECT_EQ(err(test::run_task(web_search::duckduckgo_lite_search(http, "q"))),
            "Network failure during DuckDuckGo Lite search");
}

TEST(Providers, BraveKeyWithLineBreakSendsNothing) {
  Env env(0);
  env.brave.on("GET", "/res/v1/web/search", {.body = "{}"});
  // A line break in the key would end its header and start another one, "X-Other: 1". Such a key
  // fails before anything is sent and is reported with the text of a network failure.
  EXPECT_EQ(err(test::run_task(web_search::brave_search(env.http(), "k\r\nX-Other: 1", "q"))),
            "Network failure during Brave search");
  EXPECT_EQ(env.brave.requests().size(), 0u);
}

TEST(LitePage, PairsAndLinks) {
  struct Case {
    const char* what;
    std::string html;
    Hits hits;
  };
  const std::string cell = R"(<td class="result-snippet">)";
  // The link at position n is paired with the snippet at position n. Five pairs are taken first
  // and the blank ones dropped after that, so the second case yields four hits and its sixth pair,
  // F with f, does not move up. A pair with a snippet alone is kept. A class has to match as a
  // whole word: "x result-link" counts, "result-links" does not.
  const Case cases[] = {
      {"seven links, six cells: five pairs", lite_page(7, 6),
       {{"Title 0", "https://d0.test/", "Snippet 0"},
        {"Title 1", "https://d1.test/", "Snippet 1"},
        {"Title 2", "https://d2.test/", "Snippet 2"},
        {"Title 3", "https://d3.test/", "Snippet 3"},
        {"Title 4", "https://d4.test/", "Snippet 4"}}},
      {"blank pair dropped, no sixth",
       R"(<a class="result-link" href="/1"> </a><a class="result-link" href="/2">B</a><a class="result-link" href="/3">C</a>)"
       R"(<a class="result-link" href="/4">D</a><a class="result-link" href="/5">E</a><a class="result-link" href="/6">F</a>)"
       "<table>" + cell + " \n </td>" + cell + "b</td>" + cell + "c</td>" + cell + "d</td>" + cell + "e</td>" + cell +
           "f</td></table>",
       {{"B", "/2", "b"}, {"C", "/3", "c"}, {"D", "/4", "d"}, {"E", "/5", "e"}}},
      {"nested elements and character references",
       R"(<a class="x result-link" href="https://a.test/?a=1&amp;b=2"> Fish <b>&amp; chips</b> </a><table>)" + cell +
           "  one<br>two&nbsp;</td></table>",
       {{"Fish & chips", "https://a.test/?a=1&b=2", "onetwo"}}},
      {"link without href, snippet only", R"(<a class="result-link"></a><table>)" + cell + "s</td></table>", {{"", "", "s"}}},
      {"no matches", "<p>nothing</p>", {}},
      {"other classes do not match", R"(<a class="result-links" href="/x">T</a><table><td class="snippet">s</td></table>)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(web_search::parse_ddg_lite_page(c.html), c.hits) << c.what;
}

TEST(LitePage, ResultLinksAndPercentDecoding) {
  // The value of `uddg` ends at the next "&", and its escapes are decoded once. A "+" stays a plus
  // sign, as this is not form decoding: a+b%2Bc gives a+b+c. Broken escapes such as %zz and a
  // final %4 are left as they are, and bytes that are not UTF-8 become the replacement character.
  // An href without `uddg` is returned unchanged.
  const std::pair<std::string, std::string> links[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.test%2Fp%3Fx%3D1&rut=9", "https://a.test/p?x=1"},
      {"https://direct.test/page", "https://direct.test/page"},
      {"/relative?x=1", "/relative?x=1"},
      {"//d/l/?uddg=https%3A%2F%2Fcaf%C3%A9.test", "https://caf\xC3\xA9.test"},
      {"//d/l/?uddg=a%zzb%4", "a%zzb%4"},
      {"//d/l/?uddg=a+b%2Bc", "a+b+c"},
      {"//d/l/?x=1&uddg=", ""},
      {"//d/l/?uddg=%FF", "\xEF\xBF\xBD"},
  };
  for (const auto& [href, url] : links) EXPECT_EQ(web_search::decode_result_link(href), url) << href;
  // The decoder on its own follows the same rules: %41 and %42 give A and B, while the plus and
  // the incomplete escape stay.
  EXPECT_EQ(web_search::percent_decode("%41%42+%4"), "AB+%4");
}

TEST(Quota, TokenBuckets) {
  platform::ManualClock clock;
  // One token every 6 s, two at most. The bucket starts full, so two calls pass at once and the
  // third is refused.
  web_search::QuotaLimiter scrape(6s, 2, clock);
  EXPECT_TRUE(scrape.try_acquire());
  EXPECT_TRUE(scrape.try_acquire());
  EXPECT_FALSE(scrape.try_acquire());
  // At 5.9 s there is still no whole token. The refused call does not reset the wait, so another
  // 100 ms complete the 6 s.
  clock.advance(5900ms);
  EXPECT_FALSE(scrape.try_acquire());
  clock.advance(100ms);
  EXPECT_TRUE(scrape.try_acquire());
  EXPECT_FALSE(scrape.try_acquire());
  // Sixty seconds would be worth ten tokens, but only two can be saved up.
  clock.advance(60s);  // refills to the burst only
  EXPECT_TRUE(scrape.try_acquire());
  EXPECT_TRUE(scrape.try_acquire());
  EXPECT_FALSE(scrape.try_acquire());

  // Concurrent callers never share the last token.
  web_search::QuotaLimiter one(12s, 1, clock);
  // The clock stands still while the threads run, so no token can come back and exactly one of the
  // eight calls may succeed.
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { granted += one.try_acquire() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), 1);
}

TEST(Quota, SearchQuotaRefusesWithoutSending) {
  // Both modes hold one search at a time but refill at different speeds: 3 s with a key and 12 s
  // without.
  for (bool keyed : {true, false}) {
    Env env(1);
    env.brave.on("GET", "/res/v1/web/search", {.body = R"({"web":{"results":[{"title":"A","url":"u","description":"d"}]}})"});
    env.searx[0]->on("GET", "/search", {.body = searx_body(1)});
    env.ddg.on("POST", "/lite/", html_reply(""));
    auto client = web_search::new_client(keyed ? std::optional<std::string>("") : std::nullopt, env.settings());
    // The mode is a variant: alternative 0 is the search with a key, alternative 1 the keyless
    // one.
    EXPECT_EQ(client.mode.index(), keyed ? 0u : 1u);
    // Uses up the only token; the clock has not moved since the client was made.
    ASSERT_TRUE(test::run_task(web_search::search(client, "q")));
    // The requests of the first search's losers may still be recorded after it returned (they were in flight
    // when it aborted them), so the refused search is told apart by its own query, which no stand-in sees.
    auto sent_with = [&](const std::string& word) {
      std::size_t n = 0;
      auto scan = [&](StubServer& stub) {
        // Brave and SearXNG carry the search words in the URL and Lite carries them in the body,
        // so both are searched.
        for (const auto& r : stub.requests()) n += (r.query + r.body).find(word) != std::string::npos ? 1 : 0;
      };
      scan(env.brave);
      scan(env.ddg);
      for (auto& x : env.searx) scan(*x);
      return n;
    };
    const auto period = keyed ? 3s : 12s;
    // 10 ms short of a whole period, that is 2990 ms with a key and 11990 ms without; the last 10
    // ms come after the refusal.
    env.clock.advance(period - 10ms);
    EXPECT_EQ(err(test::run_task(web_search::search(client, "refusedquery"))),
              std::string(web_search::kSearchQuotaExhausted));
    EXPECT_EQ(sent_with("refusedquery"), 0u);
    env.clock.advance(10ms);
    EXPECT_TRUE(test::run_task(web_search::search(client, "q"))) << keyed;
  }
}

TEST(BraveMode, EmptyListIsFinal) {
  Env env(1);
  // A reply without a "web" member is a success with no hits, not a malformed one.
  env.brave.on("GET", "/res/v1/web/search", {.body = R"({"query":{"original":"q"}})"});
  env.searx[0]->on("GET", "/search", {.body = searx_body(3)});
  auto r = test::run_task(web_search::search(web_search::new_client("key", env.settings()), "q"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // The instance had three hits ready, so a fallback would have shown in the result as well as
  // here.
  EXPECT_EQ(env.searx_requests(), 0u);
}

TEST(BraveMode, RateLimitFallsBackOnceToTheDefaultInstance) {
  Env env(3);
  env.brave.on("GET", "/res/v1/web/search", {.status = 429, .body = "{}"});
  // The default instance answers with an empty list, to show that the fallback accepts it and does
  // not go on to the other two instances.
  for (auto& s : env.searx) s->on("GET", "/search", {.body = R"({"results":[]})"});
  // Lite has hits ready, so if the fallback ran the whole keyless fan-out, the result would not be
  // empty.
  env.ddg.on("POST", "/lite/", html_reply(lite_page(2, 2)));
  // Opened before the search so that it catches the warning.
  log::Capture logs;
  auto r = test::run_task(web_search::search(web_search::new_client("key", env.settings()), "q"));
  ASSERT_TRUE(r) << err(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(env.searx[0]->count("/search"), 1u);
  EXPECT_EQ(env.searx_requests(), 1u);
  EXPECT_EQ(env.ddg.requests().size(), 0u);
  int warns = 0;
  for (const auto& rec : logs.records())
    if (rec.message == "[web-search] Brave API rate-limited (server 429) — falling back to SearXNG for this query") {
      ++warns;
      EXPECT_EQ(rec.level, log::Level::Warn);
      EXPECT_EQ(rec.target, "web_search");
    }
  // Counted and not just found, since one rate-limited search should warn once.
  EXPECT_EQ(warns, 1);

  // The fallback's hits or error are the search's outcome.
  env.searx[0]->on("GET", "/search", {.body = searx_body(2)});
  env.clock.advance(3s);
  // The next two searches share this client and so its quota, which is why the clock moves on
  // between them.
  auto client = web_search::new_client("key", env.settings());
  r = test::run_task(web_search::search(client, "q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  // When the fallback fails too, the caller gets SearXNG's error and not Brave's rate limit.
  env.searx[0]->on("GET", "/search", {.status = 503, .body = ""});
  env.clock.advance(3s);
  EXPECT_EQ(err(test::run_task(web_search::search(client, "q"))), "SearXNG error: HTTP 503 Service Unavailable");
}

TEST(BraveMode, OtherFailuresEndTheSearch) {
  Env env(1);
  env.brave.on("GET", "/res/v1/web/search", {.status = 401, .body = "{}"});
  env.searx[0]->on("GET", "/search", {.body = searx_body(3)});
  EXPECT_EQ(err(test::run_task(web_search::search(web_search::new_client("key", env.settings()), "q"))),
            "Brave Search API error: HTTP 401 Unauthorized");
  // Only a 429 leads to the fallback; a refused key ends the search although the instance has
  // hits.
  EXPECT_EQ(env.searx_requests(), 0u);
}

// Holds each request until `expected` requests have arrived (or a time limit passed), then answers
// `reply`: requests sent one after another could never all be held at once.
struct Arrivals {
  explicit Arrivals(std::size_t expected) : expected(expected) {}
  const std::size_t expected;
  std::mutex mu;
  std::condition_variable all_in;
  std::size_t arrived = 0;
  bool all_together = true;  // every request saw all of them arrive while it was held
  // The handler keeps a pointer to this object and its own copy of the reply, and one Arrivals
  // serves the handlers of several servers so that they share the count.
  std::function<StubReply(const test::StubRequest&)> recorder(StubReply reply) {
    return [this, reply](const test::StubRequest&) {
      // The wait below releases the lock, which lets the other held requests come in and be
      // counted.
      std::unique_lock lock(mu);
      ++arrived;
      all_in.notify_all();
      // The limit lets a run with too few requests end with a failed check instead of hanging.
      if (!all_in.wait_for(lock, 10s, [this] { return arrived >= expected; })) all_together = false;
      return reply;
    };
  }
};

TEST(FanOut, ElevenRequestsAtOnceFirstNonEmptyWins) {
  Env env(10);
  // Ten SearXNG instances and Lite make eleven.
  Arrivals arrivals(11);
  // The empty lists are set to come after 300 ms and Lite's hits after 400 ms, so the search has
  // to pass over ten empty answers and keep waiting.
  for (auto& s : env.searx) s->on_call("GET", "/search", arrivals.recorder({.body = R"({"results":[]})", .delay = 300ms}));
  env.ddg.on_call("POST", "/lite/", arrivals.recorder({.status = 200, .body = lite_page(3, 3), .content_type = "text/html", .delay = 400ms}));
  auto r = test::run_task(web_search::search(web_search::new_client(std::nullopt, env.settings()), "q"));
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->size(), 3u);
  // The servers' threads write the counters, so they are read under the same lock.
  std::lock_guard lock(arrivals.mu);
  EXPECT_EQ(arrivals.arrived, 11u);
  EXPECT_TRUE(arrivals.all_together) << "all eleven requests are in flight together";
  EXPECT_EQ(web_search::requests_in_flight(), 0);
}

TEST(FanOut, WinnerCancelsTheOthersBeforeReturning) {
  Env env(10);
  // Too slow to win, and past the 2 s timeout as well, so these requests end early only if they
  // are cancelled.
  for (auto& s : env.searx) s->on("GET", "/search", {.body = searx_body(2), .delay = 5s});
  env.ddg.on("POST", "/lite/", html_reply(lite_page(3, 3)));
  const auto start = std::chrono::steady_clock::now();
  auto r = test::run_task(web_search::search(web_search::new_client(std::nullopt, env.settings()), "q"));
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->at(0).title, "Title 0");
  // Checked at once, without the polling of the abandoned search: the count has to be zero by the
  // time the search returns.
  EXPECT_EQ(web_search::requests_in_flight(), 0) << "the ten SearXNG requests end before the search returns";
  // Below the 2 s provider timeout, so the search did not simply wait for the slow requests to
  // time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(FanOut, LastErrorOrNoResults) {
  Env env(10);
  for (auto& s : env.searx) s->on("GET", "/search", {.body = R"({"results":[]})"});
  env.ddg.on("POST", "/lite/", html_reply("<p>no results</p>"));
  auto client = web_search::new_client(std::nullopt, env.settings());
  // If every provider answers and none has hits, that is an error of its own and not an empty
  // success.
  EXPECT_EQ(err(test::run_task(web_search::search(client, "q"))), std::string(web_search::kNoResults));

  // The 503 comes after 50 ms and the 429 after 250 ms, so the later one becomes the search's
  // error and the earlier one is seen only in the log.
  env.searx[2]->on("GET", "/search", {.status = 503, .body = "", .delay = 50ms});
  env.searx[7]->on("GET", "/search", {.status = 429, .body = "", .delay = 250ms});
  // A whole keyless period, without which the second search would be refused by the quota.
  env.clock.advance(12s);
  log::Capture logs;
  EXPECT_EQ(err(test::run_task(web_search::search(client, "q"))),
            "RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s.");
  bool logged = false;
  for (const auto& rec : logs.records())
    if (rec.message == "[web-search] provider error: SearXNG error: HTTP 503 Service Unavailable") {
      logged = true;
      EXPECT_EQ(rec.level, log::Level::Debug);
      EXPECT_EQ(rec.target, "web_search");
    }
  EXPECT_TRUE(logged);
}

TEST(FanOut, AbandonedSearchLeavesNoRequestRunning) {
  Env env(10);
  for (auto& s : env.searx) s->on("GET", "/search", {.body = searx_body(1), .delay = 3s});
  env.ddg.on("POST", "/lite/", {.body = "", .content_type = "text/html", .delay = 3s});
  // Dropped after 200 ms, while all the replies are still seconds away.
  auto r = test::run_task_for(web_search::search(web_search::new_client(std::nullopt, env.settings()), "q"), 200ms);
  EXPECT_FALSE(r.has_value());
  // The polling ends about 600 ms after the start at the latest, before the 2 s timeouts could
  // have ended the requests by themselves.
  for (int i = 0; i < 40 && web_search::requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(web_search::requests_in_flight(), 0);
}

}  // namespace
}  // namespace zembra
