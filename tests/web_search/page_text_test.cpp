// The crawl's page fetch: the text walk, the page quota, and what it refuses to reach (schemes, local and
// private addresses at every hop) or to read (past the byte cap).
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "support/run_task.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "web_search/html.h"
#include "web_search/web_search.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StubServer;

// Folds both outcomes into one string, so that a single comparison checks success and text
// together; the "(ok) " prefix keeps a page whose text happens to equal an error message from
// passing for that error.
std::string err(const Result<std::string>& r) { return r ? "(ok) " + *r : r.error().message; }

TEST(PageText, TextNodesOutsideTheExcludedElements) {
  // Exclusion looks at a text node's immediate parent. "Menu" directly in nav and "Foot" directly
  // in footer go, while "Kept item" in an li and "inner" in a span stay, although nav and footer
  // enclose them. Each node is trimmed and joined to the next by one space, but spaces inside it
  // stay, as in "The  title". The last case shows that no-break and ideographic spaces are trimmed
  // too.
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
  // The spans are never closed, so the text sits inside 2000 open elements when the input ends.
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
      // The rest of IANA's special-purpose blocks, and the IPv4 inside the forms that carry one.
      {"100.64.0.1", false, false},   {"100.127.255.254", false, false}, {"100.128.0.1", true, true},
      {"192.0.0.9", false, false},    {"192.0.2.1", false, false},    {"192.88.99.1", false, false},
      {"198.18.0.1", false, false},   {"198.19.255.255", false, false}, {"198.20.0.1", true, true},
      {"198.51.100.7", false, false}, {"203.0.113.9", false, false},  {"224.0.0.251", false, false},
      {"239.255.255.250", false, false}, {"240.0.0.1", false, false}, {"255.255.255.255", false, false},
      {"2001:db8::1", false, false},  {"2001::1", false, false},      {"2001:4860::8888", true, true},
      {"ff02::fb", false, false},     {"100::1", false, false},       {"64:ff9b:1::1", false, false},
      {"64:ff9b::a00:1", false, false}, {"64:ff9b::808:808", true, true}, {"64:ff9b::7f00:1", false, false},
      {"2002:a00:1::", false, false}, {"2002:808:808::", true, true}, {"::ffff:100.64.0.1", false, false},
      {"::ffff:192.0.2.1", false, false}, {"::10.0.0.1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_search::is_public_address(c.address, false), c.strict) << c.address;
    EXPECT_EQ(web_search::is_public_address(c.address, true), c.with_loopback) << c.address;
  }
}

// A page server, a clock that moves only when a test advances it, and clients built on both. The
// clients' settings hold a pointer to the clock, so this object has to outlive them.
struct Crawl {
  StubServer pages;
  platform::ManualClock clock;
  // The page server itself listens on loopback, so loopback is allowed unless a test is about
  // refusing it.
  web_search::WebSearchClient client(bool allow_loopback = true, std::size_t cap = 2 * 1024 * 1024) {
    web_search::Settings s;
    // The tests here fetch pages and run no search; a loopback instance keeps this setting off the
    // network.
    s.searxng_instances = {"http://127.0.0.1:1"};
    s.crawl_allow_loopback = allow_loopback;
    s.page_max_bytes = cap;
    // Longer than the waits in the tests that abandon a fetch, so those see a cancelled request
    // and not one that timed out.
    s.page_timeout = 2s;
    s.clock = &clock;
    return web_search::new_client(std::nullopt, s);
  }
};

TEST(FetchPage, ReadsAnyStatusWithTheCrawlHeaders) {
  // A 404 is no failure for the crawl: its body is turned into text like that of any other page.
  Crawl c;
  c.pages.on("GET", "/missing", {.status = 404, .body = "<h1>Not here</h1>", .content_type = "text/html"});
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(c.client(), c.pages.url() + "/missing"))), "(ok) Not here");
  EXPECT_EQ(c.pages.requests().at(0).header("User-Agent"), std::string(web_search::kCrawlUserAgent));
  // Charset of the reply.
  c.pages.on("GET", "/latin", {.body = "<p>caf\xE9</p>", .content_type = "text/html; charset=ISO-8859-1"});
  // The single byte E9 is é in ISO-8859-1 but not valid UTF-8 on its own, so the expected C3 A9
  // appears only if the charset in the Content-Type header is applied before parsing.
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(c.client(), c.pages.url() + "/latin"))), "(ok) caf\xC3\xA9");
}

TEST(FetchPage, QuotaRefusalSendsNothing) {
  Crawl c;
  c.pages.on("GET", "/p", {.body = "<p>x</p>", .content_type = "text/html"});
  // One client serves all the fetches of this test, so that they draw on the same quota.
  auto client = c.client();
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
  EXPECT_EQ(err(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p"))),
            std::string(web_search::kScrapeQuotaExhausted));
  // Still two after three calls: the quota is checked before anything is sent.
  EXPECT_EQ(c.pages.count("/p"), 2u);
  // The manual clock stood still until now, so the refusal above did not depend on how fast the
  // test ran. Six seconds bring back a page.
  c.clock.advance(6s);
  EXPECT_TRUE(test::run_task(web_search::fetch_page_text(client, c.pages.url() + "/p")));
}

TEST(FetchPage, RefusedTargets) {
  Crawl c;
  c.pages.on("GET", "/p", {.body = "<p>secret</p>", .content_type = "text/html"});
  const std::string port = std::to_string(c.pages.port());
  // The first hop is an allowed page and only its Location is forbidden, so this and the next
  // route fail only if the rule is applied again to each redirect target.
  c.pages.on("GET", "/to-file", {.status = 302, .body = "", .headers = {{"Location", "file:///etc/hostname"}}});
  c.pages.on("GET", "/to-private", {.status = 302, .body = "", .headers = {{"Location", "http://10.255.255.1:" + port + "/p"}}});
  // A relative Location, which has to be resolved against the page's own address to reach /p on
  // the same port.
  c.pages.on("GET", "/to-page", {.status = 301, .body = "", .headers = {{"Location", "/p"}}});
  struct Case {
    std::string url;
    bool allow_loopback;
    bool ok;
  };
  // The private targets carry the stub server's port, so they differ from an allowed URL in the
  // host alone. The same /p is refused or read depending on the second column.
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
    // The loopback setting belongs to the client, so each case gets its own.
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
  // The body is 5007 bytes: 3 for "<p>", 5000 letters and 4 for "</p>".
  std::string body = "<p>" + std::string(5000, 'a') + "</p>";
  c.pages.on("GET", "/big", {.body = body, .content_type = "text/html"});
  auto r = test::run_task(web_search::fetch_page_text(c.client(true, 1000), c.pages.url() + "/big"));
  ASSERT_TRUE(r) << err(r);
  // A page over the cap is cut, not refused: of the 1000 bytes read, 3 are the tag and 997 are
  // letters. The closing tag never arrives, and the text still comes out.
  EXPECT_EQ(*r, std::string(997, 'a'));  // what arrived before the cap, "<p>" dropped
}

TEST(FetchPage, AbandonedFetchDropsItsRequest) {
  Crawl c;
  c.pages.on("GET", "/slow", {.body = "<p>x</p>", .content_type = "text/html", .delay = 3s});
  // The reply would take 3 s, so after 150 ms the fetch is dropped while its request is still
  // open.
  auto r = test::run_task_for(web_search::fetch_page_text(c.client(), c.pages.url() + "/slow"), 150ms);
  EXPECT_FALSE(r.has_value());
  // The request may end a little after the task is dropped, so this polls for about 400 ms. That
  // is well before the 2 s page timeout and the 3 s reply, so a count of zero means that the
  // request was cancelled.
  for (int i = 0; i < 40 && web_search::requests_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(web_search::requests_in_flight(), 0);
}


// Pages built to make the parser work without end: deep nesting of every kind that the parser keeps open.
TEST(PageText, HostileNestingCostsBoundedTime) {
  // The first string only names the case in failure messages; the second is repeated without ever
  // being closed.
  const std::pair<std::string, std::string> openers[] = {
      {"div", "<div>"}, {"b", "<b>"}, {"table", "<table><tr><td>"}, {"a", "<a href=x>"}, {"span", "<span class=\"c\">"}};
  for (const auto& [name, open] : openers) {
    // Text before the nesting, to show that content at the shallow end survives as well as "deep"
    // at the far end.
    std::string html = "<p>start</p>";
    while (html.size() < 2 * 1024 * 1024) html += open;
    // By now the page holds about 2 MiB of open tags, for "<div>" some 419,000 levels.
    html += "deep";
    // The parse runs on its own thread so that the wait below can put a limit on it. It reads html
    // by reference; the future is declared after html, and its destructor waits for the task, so
    // the string outlives the parse.
    auto text = std::async(std::launch::async, [&html] { return web_search::extract_page_text(html); });
    ASSERT_EQ(text.wait_for(60s), std::future_status::ready) << name << ": the parser still runs after a minute";
    const std::string got = text.get();
    // Only the two ends are compared, since what matters is that no text is lost whatever becomes
    // of the tags between.
    EXPECT_TRUE(got.starts_with("start")) << name;
    EXPECT_TRUE(got.ends_with("deep")) << name;
  }
}

TEST(PageText, NestingCapKeepsTextAndShallowPages) {
  // Each case gives the input, the deepest level allowed and the markup expected back. A tag
  // beyond the limit is removed together with its closing tag, and its text stays: with three
  // nested divs and a depth of 2, the third div goes and x moves into the second. Tag names match
  // in any case, and a ">" inside a quoted attribute does not end the tag.
  const struct {
    std::string html;
    std::size_t depth;
    std::string kept;
  } cases[] = {
      {"<div><div><div>x</div></div></div>", 2, "<div><div>x</div></div>"},
      {"<div><p><p><p>x</div>", 1, "<div><p><p><p>x</div>"},           // p and void elements do not count
      {"<div><br><img src=a><div/>x</div>", 1, "<div><br><img src=a><div/>x</div>"},
      {"<div><script>if (a<b) { x = '<div>'; }</script><div>y</div></div>", 1,
       "<div><script>if (a<b) { x = '<div>'; }</script>y</div>"},   // script text is not markup
      {"<div title=\"a>b\"><div>x</div></div>", 1, "<div title=\"a>b\">x</div>"},
      {"a < b and <!-- <div> --> c <", 0, "a < b and <!-- <div> --> c <"},
      {"<DIV><Div>x</dIv></DIV>", 1, "<DIV>x</DIV>"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_search::html::cap_nesting(c.html, c.depth), c.kept) << c.html;
}

// A proxy in the environment does not lift the rule: the target's own address decides, and nothing
// reaches the proxy for a refused target.
TEST(FetchPage, AProxyDoesNotLiftTheAddressRule) {
  // The clients below are built after the proxy variables are set, so they start out in an
  // environment that has a proxy.
  Crawl c;
  StubServer proxy;
  proxy.on("GET", "/", {.body = "<p>through the proxy</p>", .content_type = "text/html"});
  test::ScopedEnv http_proxy("http_proxy", proxy.url());
  test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
  // An exception list inherited from the machine could bypass the proxy, and the final check would
  // then pass without showing anything.
  test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  // Targets that a proxy could answer for even though nothing here listens on them, so a check
  // left to the connection would come too late.
  for (const std::string url : {"http://10.255.255.1/p", "http://192.0.2.1:8000/p", "http://[fd00::1]/p",
                                "http://100.64.0.1/p", "http://198.18.0.1/p"}) {
    auto r = test::run_task(web_search::fetch_page_text(c.client(true), url));
    EXPECT_FALSE(r.has_value()) << url << ": " << err(r);
  }
  EXPECT_TRUE(proxy.requests().empty());
}

// Real listeners on refused addresses: inside the tests' private network namespace (ZEMBRA_TEST_NETNS=1,
// set by the test command) the addresses are put on the loopback interface, so a missing rule would
// reach them.
TEST(FetchPage, RefusedAddressesAreNeverReachedEvenWhenSomethingListensThere) {
  // The test adds addresses to the loopback interface, which must not happen to the machine's own
  // network. Only the variable's presence is checked, not its value.
  if (std::getenv("ZEMBRA_TEST_NETNS") == nullptr) GTEST_SKIP() << "needs the tests' private network namespace";
  struct Case {
    const char* listen;  // the address a server listens on
    const char* host;    // how the URL names it
  };
  const Case cases[] = {
      {"10.77.0.1", "10.77.0.1"},         {"100.64.0.1", "100.64.0.1"},   {"192.0.2.1", "192.0.2.1"},
      {"198.18.0.1", "198.18.0.1"},       {"198.51.100.1", "198.51.100.1"}, {"203.0.113.1", "203.0.113.1"},
      {"172.16.0.1", "172.16.0.1"},       {"192.168.77.1", "192.168.77.1"}, {"169.254.7.1", "169.254.7.1"},
      {"192.0.0.9", "192.0.0.9"},         {"10.77.0.1", "[::ffff:10.77.0.1]"},
      {"fd00::77", "[fd00::77]"},         {"2001:db8::77", "[2001:db8::77]"},
  };
  Crawl c;
  for (const auto& k : cases) {
    const std::string listen = k.listen;
    const bool v6 = listen.find(':') != std::string::npos;
    // Adds exactly one host (/32, or /128 for IPv6). "nodad" skips duplicate address detection,
    // which would leave a new IPv6 address unusable for a while. The command's result is ignored
    // because an address may already be there from an earlier row; a real failure shows when the
    // server cannot bind.
    const std::string add = std::string("ip ") + (v6 ? "-6 " : "") + "addr add " + listen + (v6 ? "/128 dev lo nodad" : "/32 dev lo");
    (void)std::system((add + " 2>/dev/null").c_str());
    httplib::Server server;
    // Raised on the server's threads and read on the test's, hence atomic.
    std::atomic<int> hits{0};
    server.Get("/p", [&hits](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("<p>secret</p>", "text/html");
    });
    // Binding comes before the serving thread starts, because the port is needed for the URLs and
    // a failed bind can still leave the test while no thread is running.
    const int port = server.bind_to_any_port(listen);
    ASSERT_GT(port, 0) << "cannot listen on " << listen;
    std::thread serving([&server] { server.listen_after_bind(); });
    // The listener answers a plain client: the address is really reachable here.
    httplib::Client plain(listen, port);
    plain.set_connection_timeout(2s);
    bool answered = false;
    for (int attempt = 0; attempt < 20 && !answered; ++attempt) {  // a new address may take a moment
      answered = static_cast<bool>(plain.Get("/p"));
      if (!answered) std::this_thread::sleep_for(100ms);
    }
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_TRUE(answered) << listen << " does not answer a plain client";
    // The plain client has already raised the counter, so the fetch is judged by whether the count
    // changes and not by zero.
    const int reachable = hits.load();
    auto r = test::run_task(web_search::fetch_page_text(c.client(true), "http://" + std::string(k.host) + ":" +
                                                                              std::to_string(port) + "/p"));
    EXPECT_FALSE(r.has_value()) << k.host << ": " << err(r);
    EXPECT_EQ(hits.load(), reachable) << k.host << " was reached";
    // The serving thread returns only once the server is stopped, so this has to come before the
    // join.
    server.stop();
    serving.join();
    c.clock.advance(10s);  // the page quota
  }
}

}  // namespace
}  // namespace zembra
