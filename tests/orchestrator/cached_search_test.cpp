// The cached web search on a real migrated SQLCipher database with loopback stand-ins for a SearXNG
// instance and the result pages: cache hits, errors, the crawl decision, the deadline, the log lines and
// the Orchestrator's lock.
#include <gtest/gtest.h>

#include <regex>

#include "db/db_fixture.h"
#include "orchestrator/cached_search.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "util/blake3.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;

// A search goes from cached_web_search through the shared Orchestrator to the stub providers, then
// to the page server for the crawl, and ends in the cache table. Quotas follow the manual clock,
// while delays, crawl windows and timeouts run in real time.
class CachedSearchTest : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    // The array starts with null pointers and settings() dereferences each of them, so the stubs
    // must exist before the first orch() call.
    for (auto& s : searx_) s = std::make_unique<StubServer>();
    // The other instances and the DuckDuckGo page answer without hits, so results can come only
    // from instance 0.
    for (std::size_t i = 1; i < searx_.size(); ++i) searx_[i]->on("GET", "/search", {.body = R"({"results":[]})"});
    ddg_.on("POST", "/lite/", {.body = "<p></p>", .content_type = "text/html"});
  }
  void TearDown() override { pool_.close(); }

  web_search::Settings settings() {
    web_search::Settings s;
    // Brave shares instance 0's server. The request paths differ, so the two kinds of reply don't
    // collide.
    s.brave_url = searx_[0]->url();
    s.ddg_lite_url = ddg_.url();
    for (auto& x : searx_) s.searxng_instances.push_back(x->url());
    // The result pages are served from loopback, which the crawl is allowed to fetch only with
    // this set.
    s.crawl_allow_loopback = true;
    s.clock = &clock_;
    return s;
  }
  // The Orchestrator is built on the first call and reused after that, so a key passed later has
  // no effect. A test that needs one must call this before its first search.
  orchestrator::OrchestratorHandle orch(std::optional<std::string> key = std::nullopt) {
    if (!orch_)
      orch_ = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(),
                                                     orchestrator::new_orchestrator(std::nullopt, key, settings()).value());
    return orch_;
  }
  // The default instance answers with these hits (url paths on the page server).
  void answer(const std::vector<std::pair<std::string, std::string>>& hits, std::chrono::milliseconds delay = 0ms) {
    // An explicit array makes an empty hit list dump as [], where a default JSON value would give
    // null.
    nlohmann::json results = nlohmann::json::array();
    for (const auto& [path, snippet] : hits)
      results.push_back({{"title", "T" + path}, {"url", pages_.url() + path}, {"content", snippet}});
    searx_[0]->on("GET", "/search", {.body = nlohmann::json{{"results", results}}.dump(), .delay = delay});
  }
  Result<std::string> search(const std::string& q, orchestrator::CachedSearchOptions o = {}) {
    // A test that wants the quota spent has to call cached_web_search directly instead.
    clock_.advance(12s);  // a fresh search token each time
    return test::run_task(orchestrator::cached_web_search(orch(), q, pool_, o));
  }
  std::optional<std::string> cached(const std::string& q) {
    // The lookup ignores expires_at, so it finds expired rows too. It shows what is stored, not
    // what would count as a hit.
    auto v = pool_.query_value("SELECT results_json FROM web_search_cache WHERE query_hash = ?1", {util::blake3_hex(q)});
    if (!v || !*v) return std::nullopt;
    return (*v)->as_text();
  }
  void page(const std::string& path, std::string body, std::chrono::milliseconds delay = 0ms) {
    pages_.on("GET", path, {.body = std::move(body), .content_type = "text/html; charset=utf-8", .delay = delay});
  }

  db::DbPool pool_;
  // The settings hold this clock's address, so it is declared before orch_ and destroyed after it.
  platform::ManualClock clock_;
  std::array<std::unique_ptr<StubServer>, 3> searx_;
  StubServer ddg_, pages_;
  orchestrator::OrchestratorHandle orch_;
};

// The "(ok)" prefix keeps a success from ever equalling an expected error text and prints the
// result when the comparison fails.
std::string err(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

TEST_F(CachedSearchTest, MissSearchesCrawlsAndCaches) {
  // The snippets are 7 characters each, short enough to start the crawl. Only the first two hits
  // are fetched, so /c keeps its snippet.
  answer({{"/a", "short a"}, {"/b", "short b"}, {"/c", "short c"}});
  // The title is put before the body text: "Page A body a" has 13 characters and "body b" has 6,
  // the two sizes expected in the log lines.
  page("/a", "<title>Page A</title><p>body a</p>");
  page("/b", "<p>body b</p>", 0ms);
  log::Capture logs;
  auto r = search("Rust async");
  ASSERT_TRUE(r) << err(r);
  const std::string expected = R"([{"title":"T/a","url":")" + pages_.url() + R"(/a","snippet":"Page A body a"},)" +
                               R"({"title":"T/b","url":")" + pages_.url() + R"(/b","snippet":"body b"},)" +
                               R"({"title":"T/c","url":")" + pages_.url() + R"(/c","snippet":"short c"}])";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(cached("Rust async"), expected);
  EXPECT_EQ(pages_.count("/c"), 0u);
  std::vector<std::string> lines;
  for (const auto& rec : logs.records())
    if (rec.target == "zembra_desktop::orchestrator" && rec.message.starts_with("[web_search]")) lines.push_back(rec.message);
  // One line for the providers and one for each of the two crawled pages.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[web_search\] providers \d+ ms, 3 result\(s\))"))) << lines[0];
  // The two crawls end in either order.
  const std::regex crawl(R"(\[web_search\] crawl \d+ ms \((\d+) chars\))");
  std::vector<std::string> sizes;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, crawl)) << lines[i];
    sizes.push_back(m[1]);
  }
  // The sizes are sorted as text, so "13" comes before "6".
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::string>{"13", "6"}));

  // A hit: the stored text, no request; another spelling misses.
  searx_[0]->clear_requests();
  logs.clear();
  EXPECT_EQ(search("Rust async").value(), expected);
  EXPECT_EQ(searx_[0]->requests().size(), 0u);
  EXPECT_TRUE(logs.contains("[web_search] cache hit: Rust async"));
  // The cache key is a hash of the exact query, so a change of case or a trailing space is a new
  // search. Together the two make the count of 2 below.
  EXPECT_TRUE(search("rust async"));
  EXPECT_TRUE(search("Rust async "));
  EXPECT_EQ(searx_[0]->count("/search"), 2u);
}

TEST_F(CachedSearchTest, StoredEmptyListIsNoHit) {
  // The row is still valid for a day, so only its empty list can be the reason to search again.
  ASSERT_TRUE(pool_.execute(
      "INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
      "VALUES (?1, 'q', '[]', datetime('now', '+24 hours'))",
      {util::blake3_hex("q")}));
  // A 500-character snippet is long enough to skip the crawl, so no page has to be served.
  answer({{"/a", std::string(500, 'x')}});
  auto r = search("q");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(searx_[0]->count("/search"), 1u);
  // The new result replaces the stored empty list under the same hash.
  EXPECT_EQ(cached("q"), *r);
  // An expired row is no hit either.
  ASSERT_TRUE(pool_.execute("UPDATE web_search_cache SET expires_at = datetime('now', '-1 minute')"));
  EXPECT_TRUE(search("q"));
  EXPECT_EQ(searx_[0]->count("/search"), 2u);
}

TEST_F(CachedSearchTest, ErrorTexts) {
  // The quota's RATE_LIMIT_ERROR text passes unprefixed; other failures get the prefix; nothing cached.
  answer({{"/a", std::string(500, 'x')}});
  ASSERT_TRUE(search("first"));
  // Called directly, so the clock stands still after the first search and no new token is there.
  auto r = test::run_task(orchestrator::cached_web_search(orch(), "second", pool_));
  EXPECT_EQ(err(r), "RATE_LIMIT_ERROR: search quota exhausted — retry in a moment");
  searx_[0]->on("GET", "/search", {.body = R"({"results":[]})"});
  EXPECT_EQ(err(search("third")), "WEB_SEARCH_ERR: all search providers returned no results");
  searx_[0]->on("GET", "/search", {.status = 503, .body = ""});
  EXPECT_EQ(err(search("fourth")), "WEB_SEARCH_ERR: SearXNG error: HTTP 503 Service Unavailable");
  EXPECT_EQ(cached("third"), std::nullopt);
}

TEST_F(CachedSearchTest, BraveEmptyListIsAnError) {
  // The key makes Brave the provider asked. Its empty-list message differs from the SearXNG one in
  // ErrorTexts.
  orch("key");
  searx_[0]->on("GET", "/res/v1/web/search", {.body = R"({"web":{"results":[]}})"});
  EXPECT_EQ(err(search("q")), "WEB_SEARCH_ERR: all providers returned no results");
  EXPECT_EQ(cached("q"), std::nullopt);
}

TEST_F(CachedSearchTest, CrawlDecisionByAverageSnippetLength) {
  page("/a", "<p>page a</p>");
  page("/b", "<p>page b</p>");
  const std::string s400(400, 's'), s399(399, 's');
  // The average is (4 × 400 + 399) / 5 = 399.8, just below 400, so the first two pages are
  // crawled. Five snippets of 400 reach the limit and are not.
  answer({{"/a", s400}, {"/b", s400}, {"/c", s400}, {"/d", s400}, {"/e", s399}});
  ASSERT_TRUE(search("average 399"));
  EXPECT_EQ(pages_.count("/a") + pages_.count("/b"), 2u);
  answer({{"/a", s400}, {"/b", s400}, {"/c", s400}, {"/d", s400}, {"/e", s400}});
  ASSERT_TRUE(search("average 400"));
  // The counts run on from the first search, so a total still at 2 means no new fetch.
  EXPECT_EQ(pages_.count("/a") + pages_.count("/b"), 2u);
  EXPECT_TRUE(cached("average 400"));
}

TEST_F(CachedSearchTest, PageTextCutOnACharacterBoundary) {
  // 1998 ASCII bytes and a three-byte character: 2001 bytes, cut to 1998; exactly 2000 bytes stay.
  page("/a", "<p>" + std::string(1998, 'a') + "\xE2\x82\xAC</p>");
  page("/b", "<p>" + std::string(2000, 'b') + "</p>");
  answer({{"/a", "x"}, {"/b", "y"}});
  auto r = search("cut");
  ASSERT_TRUE(r) << err(r);
  auto hits = records::from_json<std::vector<records::R>>(*r);
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->at(0).snippet, std::string(1998, 'a'));
  EXPECT_EQ(hits->at(1).snippet, std::string(2000, 'b'));
  // The text is four bytes long and the limit of 3 falls inside the two-byte character, so the
  // whole character goes and two bytes remain.
  EXPECT_EQ(orchestrator::cut_to_boundary("ab\xC3\xA9", 3), "ab");
}

TEST_F(CachedSearchTest, OneResultAndFailedPages) {
  answer({{"/only", "short"}});
  // The HTTP 500 page counts as a crawl with empty text, not as a failed one. That is why it loses
  // the snippet, unlike the quota failure further down.
  pages_.on("GET", "/only", {.status = 500, .body = "", .content_type = "text/html"});
  log::Capture logs;
  auto r = search("one");
  ASSERT_TRUE(r) << err(r);
  // An empty page text replaces the snippet; the second position has no url and no log line.
  EXPECT_NE(r->find(R"("snippet":"")"), std::string::npos);
  int crawl_lines = 0;
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("[web_search] crawl")) ++crawl_lines;
  EXPECT_EQ(crawl_lines, 1);

  // With the page quota spent, the page fails, the snippet stays and the list is cached.
  answer({{"/p1", "keep 1"}, {"/p2", "keep 2"}});
  // This provides the search token by hand. The search itself is then called directly, because
  // search() would move the clock again after the page quota is drained.
  clock_.advance(12s);
  auto& scrape = *orch()->value.search_client.scrape_limiter;
  while (scrape.try_acquire()) {
  }
  logs.clear();
  r = test::run_task(orchestrator::cached_web_search(orch(), "quota", pool_));
  ASSERT_TRUE(r) << err(r);
  EXPECT_NE(r->find("keep 1"), std::string::npos);
  EXPECT_NE(r->find("keep 2"), std::string::npos);
  EXPECT_EQ(pages_.count("/p1") + pages_.count("/p2"), 0u);
  EXPECT_TRUE(cached("quota"));
  bool line = false;
  for (const auto& rec : logs.records())
    if (std::regex_match(rec.message, std::regex(R"(\[web_search\] crawl failed after \d+ ms: scrape quota exhausted — skipping deep-crawl)"))) {
      line = true;
      // A spent page quota is logged as Info, while a crawl cut off by the deadline is a warning.
      EXPECT_EQ(rec.level, log::Level::Info);
    }
  EXPECT_TRUE(line);
}

TEST_F(CachedSearchTest, DeadlineKeepsSnippetsAndSkipsTheCache) {
  // Providers slower than the crawl window: both crawls end at their first look at the deadline.
  answer({{"/a", "snippet a"}, {"/b", "snippet b"}}, 400ms);
  page("/a", "<p>page a</p>");
  page("/b", "<p>page b</p>");
  log::Capture logs;
  // The providers take 400 ms of a 300 ms window, so the window must already be running while they
  // are asked.
  auto r = search("late", {.crawl_window = 300ms});
  ASSERT_TRUE(r) << err(r);
  EXPECT_NE(r->find("snippet a"), std::string::npos);
  EXPECT_NE(r->find("snippet b"), std::string::npos);
  // A list cut short by the deadline is returned but not stored, so the next search can try the
  // pages again.
  EXPECT_EQ(cached("late"), std::nullopt);
  int warnings = 0;
  for (const auto& rec : logs.records())
    if (std::regex_match(rec.message,
                         std::regex(R"(\[web_search\] crawl abandoned at the deadline after \d+ ms - keeping the snippet)"))) {
      ++warnings;
      EXPECT_EQ(rec.level, log::Level::Warn);
    }
  EXPECT_EQ(warnings, 2);

  // A slow page is dropped at the deadline; the quick one still counts. The window leaves the quick page
  // time enough on a loaded machine; the slow page answers long after it.
  answer({{"/a", "snippet a"}, {"/slow", "snippet slow"}});
  page("/slow", "<p>too late</p>", 30s);
  const auto start = std::chrono::steady_clock::now();
  r = search("slow page", {.crawl_window = 3s});
  ASSERT_TRUE(r) << err(r);
  // The bound lies well above the 3 s window and well below the page's 30 s, so it passes on a
  // slow machine but not if the search waits for the page.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(r->find("page a"), std::string::npos);
  EXPECT_NE(r->find("snippet slow"), std::string::npos);
  EXPECT_EQ(cached("slow page"), std::nullopt);
}

TEST_F(CachedSearchTest, LockHeldForTheWholeCallAndReleasedWhenTheCallerGivesUp) {
  // The 2 s answer outlasts the caller's 300 ms limit, so the call is given up in the middle of a
  // provider request.
  answer({{"/a", std::string(500, 'x')}}, 2s);
  auto o = orch();
  clock_.advance(12s);
  auto& rt = platform::shared_runtime();
  auto running = asio::co_spawn(rt.executor(), rt.with_timeout(orchestrator::cached_web_search(o, "held", pool_), 300ms),
                                asio::use_future);
  // By 100 ms the search should have taken the lock, and the 300 ms limit has not yet passed.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(o->lock.try_lock().has_value()) << "the search holds the lock";
  // get() waits until the caller has given up, so it must come before the second lock attempt.
  EXPECT_FALSE(running.get().has_value());
  EXPECT_TRUE(o->lock.try_lock().has_value()) << "released when the caller gave up";
  EXPECT_EQ(cached("held"), std::nullopt);
  // The abandoned request may end a little after its caller, so the count gets up to 40 × 10 ms to
  // fall to zero.
  for (int i = 0; i < 40 && web_search::requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(web_search::requests_in_flight(), 0);
}

}  // namespace
}  // namespace zembra
