// The crawl's page fetch: the text walk, the page quota, and what it refuses to reach (schemes, local and
// private addresses at every hop) or to read (past the byte cap).
#include <gtest/gtest.h>

#include "support/run_task.h"
#include "support/stub_server.h"
#include "web_search/web_search.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StubServer;

std::string err(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

TEST(PageText, TextNodesOutsideTheExcludedElements) {
  const std::pair<std::string, std::string> cases[] = {
      {"<html><head><title> The  title </title><style>p{}</style><script>var x=1;</script></head>"
       "<body><header>Top</header><nav>Menu<ul><li>Kept item</li></ul></nav><p>Para <b>bold</b>\n</p>"
       "<!-- a comment --><footer>Foot<span>inner</span></footer></body></html>",
       "The  title Kept item Para bold inner"},
      {"<nav>only</nav><script>x</script>", ""},
      {"plain &amp; simple", "plain & simple"},
      {"<p>\u00a0 a \u3000</p><p>b</p>", "a b"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(web_search::extract_page_text(html), text) << html;
}

TEST(PageText, DeepNestingDoesNotExhaustTheStack) {
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<span>";
  html += "deep";
  EXPECT_EQ(web_search::extract_page_text(html), "deep");
}

TEST(PageText, PublicAddresses) {
  struct Case {
    const char* address;
    bool strict;          // allowed without the loopback setting
    bool with_loopback;   // allowed with it
  };
  const Case cases[] = {
      {"93.184.216.34", true, true},  {"127.0.0.1", false, true},     {"127.8.9.10", false, true},
      {"::1", false, true},           {"0.0.0.0", false, false},      {"::", false, false},
      {"10.1.2.3", false, false},     {"172.16.0.1", false, false},   {"172.31.255.255", false, false},
      {"172.32.0.1", true, true},     {"192.168.1.1", false, false},  {"169.254.169.254", false, false},
      {"fe80::1", false, false},      {"fd00::1", false, false},      {"fc00::1", false, false},
      {"::ffff:127.0.0.1", false, true}, {"::ffff:10.0.0.1", false, false}, {"::ffff:8.8.8.8", true, true},
      {"2606:4700::1111", true, true}, {"not an address", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_search::is_public_address(c.address, false), c.strict) << c.address;
    EXPECT_EQ(web_search::is_public_address(c.address, true), c.with_loopback) << c.address;
  }
}

struct Crawl {
  StubServer pages;
  platform::ManualClock clock;
  web_search::WebSearchClient client(bool allow_loopback = true, std::size_t cap = 2 * 1024 * 1024) {
    web_search::Settings s;
    s.searxng_instances = {"http://127.0.0.1:1"};
    s.crawl_allow_loopback = allow_loopback;
    s.page_max_bytes = cap;
    s.page_timeout = 2s;
    s.clock = &clock;
    return web_search::new_client(std::nullopt, s);
  }
};

TEST(FetchPage, ReadsAnyStatusWithTheCrawlHeaders) {
  Crawl c;
  c.pages.on("GET", "/missing", {.status = 404, .body = "<h1>Not here</h1>", .content_type = "text/html"});
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(c.client(), c.pages.url() + "/missing"))), "(ok) Not here");
  EXPECT_EQ(c.pages.requests().at(0).header("User-Agent"), std::string(web_search::kCrawlUserAgent));
  // Charset of the reply.
  c.pages.on("GET", "/latin", {.body = "<p>caf\xE9</p>", .content_type = "text/html; charset=ISO-8859-1"});
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(c.client(), c.pages.url() + "/latin"))), "(ok) caf\xC3\xA9");
}

TEST(FetchPage, QuotaRefusalSendsNothing) {
  Crawl c;
  c.pages.on("GET", "/p", {.body = "<p>x</p>", .content_type = "text/html"});
  auto client = c.client();
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p"))),
            std::string(web_search::kScrapeQuotaExhausted));
  EXPECT_EQ(c.pages.count("/p"), 2u);
  c.clock.advance(6s);
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
}

TEST(FetchPage, RefusedTargets) {
  Crawl c;
  c.pages.on("GET", "/p", {.body = "<p>secret</p>", .content_type = "text/html"});
  const std::string port = std::to_string(c.pages.port());
  c.pages.on("GET", "/to-file", {.status = 302, .body = "", .headers = {{"Location", "file:///etc/hostname"}}});
  c.pages.on("GET", "/to-private", {.status = 302, .body = "", .headers = {{"Location", "http://10.255.255.1:" + port + "/p"}}});
  c.pages.on("GET", "/to-page", {.status = 301, .body = "", .headers = {{"Location", "/p"}}});
  struct Case {
    std::string url;
    bool allow_loopback;
    bool ok;
  };
  const Case cases[] = {
      {"file:///etc/hostname", true, false},
      {"javascript:alert(1)", true, false},
      {"ftp://127.0.0.1:" + port + "/p", true, false},
      {c.pages.url() + "/to-file", true, false},
      {c.pages.url() + "/to-private", true, false},
      {"http://10.255.255.1:" + port + "/p", true, false},
      {"http://[fe80::1]:" + port + "/p", true, false},
      {"http://0.0.0.0:" + port + "/p", true, false},
      {c.pages.url() + "/p", false, false},                 // loopback without the test setting
      {"http://localhost:" + port + "/p", false, false},    // a name that resolves to loopback
      {c.pages.url() + "/to-page", true, true},             // a redirect within the allowed page server
  };
  for (const auto& k : cases) {
    auto r = test::run_task(web_search::fetch_page_text(c.client(k.allow_loopback), k.url));
    EXPECT_EQ(r.has_value(), k.ok) << k.url << ": " << err(r);
    if (r) {
      EXPECT_EQ(*r, "secret");
    }
  }
  // Only the allowed redirect reached /p.
  EXPECT_EQ(c.pages.count("/p"), 1u);
}

TEST(FetchPage, ReadsAtMostTheCap) {
  Crawl c;
  std::string body = "<p>" + std::string(5000, 'a') + "</p>";
  c.pages.on("GET", "/big", {.body = body, .content_type = "text/html"});
  auto r = test::run_task(web_search::fetch_page_text(c.client(true, 1000), c.pages.url() + "/big"));
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(*r, std::string(997, 'a'));  // what arrived before the cap, "<p>" dropped
}

TEST(FetchPage, AbandonedFetchDropsItsRequest) {
  Crawl c;
  c.pages.on("GET", "/slow", {.body = "<p>x</p>", .content_type = "text/html", .delay = 3s});
  auto r = test::run_task_for(web_search::fetch_page_text(c.client(), c.pages.url() + "/slow"), 150ms);
  EXPECT_FALSE(r.has_value());
  for (int i = 0; i < 40 && web_search::requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(web_search::requests_in_flight(), 0);
}

}  // namespace
}  // namespace zembra
