// Browser sign-in: the page and its escaping, the callback's query, and the whole flow against a loopback
// stand-in of the service, with the browser played by the test (the open operation is the seam).
#include "cloud/sign_in.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "cloud_fixture.h"
#include "platform/http.h"

namespace zembra::cloud {
namespace {

using test::StubReply;
using namespace std::chrono_literals;
namespace http = platform::http;

// Plays the browser's part in a desktop sign-in. The sign-in runs on a second thread and hands its
// address to the open operation, from which the fixture takes the listener's port and the flow's
// state. Tests then send plain requests to that port, read the title and paragraph of the returned
// page, and collect the command's own result once the flow ends. The page renderer and the query
// parser are first tested alone. A flow ends by a callback with the right state, by time-out or by
// cancellation, and a test that starts one must bring about one of these.
std::string title_of(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("<title>([^<]*)</title>"))) return "<no title>";
  return m[1];
}
// The match is greedy so that inner tags such as <strong> stay in the text. The dot does not match
// a line break, so the paragraph has to stand on one line of the page.
std::string paragraph_of(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("<p>(.*)</p>"))) return "<no paragraph>";
  return m[1];
}

// Text that is already escaped is escaped again, "&amp;" to "&amp;amp;", so it must be applied
// exactly once. The apostrophe is left alone, so a result must not be placed inside a
// single-quoted attribute.
TEST(SignInPage, EscapingReplacesFourCharactersOnly) {
  EXPECT_EQ(escape_html(R"(a&b<c>d"e'f &amp;)"), "a&amp;b&lt;c&gt;d&quot;e'f &amp;amp;");
  EXPECT_EQ(escape_html(""), "");
}

// The detail text means something different in each state: ignored while waiting, the account's
// address when signed in, and the reason on failure. It is escaped wherever it is shown.
TEST(SignInPage, StatesTitlesColoursIconsAndTexts) {
  struct Case {
    SignInPageState state;
    std::string title, colour, icon, text;
  } cases[] = {
      {{SignInPage::Waiting, "ignored <b>"}, "Waiting for sign-in", "#60a5fa", "M12 7v5l3 2",
       "Finish signing in on zembra.app, then return to ZEMBRA."},
      {{SignInPage::SignedIn, "o'neil+<x>@a.b"}, "Signed in", "#4ade80", "M5 12.5l4.5 4.5L19 7.5",
       "ZEMBRA is now signed in as <strong>o'neil+&lt;x&gt;@a.b</strong>. You can close this tab and return to the app."},
      {{SignInPage::SignedIn, ""}, "Signed in", "#4ade80", "M5 12.5l4.5 4.5L19 7.5",
       "ZEMBRA is ready. You can close this tab and return to the app."},
      {{SignInPage::Failed, R"(Bad "link" & more)"}, "Sign-in didn't finish", "#f87171", "M12 7.5v5.5M12 16.5v.01",
       "Bad &quot;link&quot; &amp; more ZEMBRA is still signed out."},
  };
  for (const auto& c : cases) {
    const std::string page = render_sign_in_page(c.state);
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">"));
    EXPECT_EQ(title_of(page), "ZEMBRA · " + c.title);
    EXPECT_NE(page.find("<h1>" + c.title + "</h1>"), std::string::npos);
    EXPECT_EQ(paragraph_of(page), c.text);
    // The two digits after the colour are its opacity in CSS: 1a is 26 of 255, about 10 percent,
    // and 4d is 77 of 255, about 30 percent. The colour must therefore be in the six-digit form.
    EXPECT_NE(page.find("background:" + c.colour + "1a;border:1px solid " + c.colour + "4d"), std::string::npos);
    EXPECT_NE(page.find("stroke=\"" + c.colour + "\" stroke-width=\"2.5\""), std::string::npos);
    EXPECT_NE(page.find("<path d=\"" + c.icon + "\"/>"), std::string::npos);
    EXPECT_NE(page.find("M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"), std::string::npos);
    EXPECT_NE(page.find(R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"), std::string::npos);
    EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  }
}

// The first of several equal keys wins, and keys are compared whole, after decoding: "o%74t" is
// "ott" while "xott" is not. In values "+" and "%20" give a blank and "%2B" a plus, while broken
// escapes such as "%zz" or a final "%4" stay as written. The path plays no part, and a fragment is
// cut off.
TEST(SignInCallback, QueryValues) {
  struct Case {
    std::string target;
    std::optional<std::string> ott;
  } cases[] = {
      {"/favicon.ico", std::nullopt},
      {"/?state=1", std::nullopt},
      {"/any/path?ott=abc", "abc"},
      {"/?ott=first&ott=second", "first"},
      {"/?x=1&ott=a%20b+c%2Bd%zz%4", "a b c+d%zz%4"},
      {"/?ott=", ""},
      {"/?ott", ""},
      {"/?xott=1&ott_=2", std::nullopt},
      {"/?o%74t=encoded-key", "encoded-key"},
      {"/?ott=v#frag", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(query_value(c.target, "ott"), c.ott) << c.target;
}

// One sign-in flow run by the test: the browser's part is played with plain requests.
class SignInFlow : public test::CloudService {
 protected:
  platform::ManualClock clock;
  http::CancelToken cancel;
  // Shared with the open operation, which keeps its own reference on the flow's thread. A promise
  // can be fulfilled only once, so a test that runs several flows needs a new one for each.
  std::shared_ptr<std::promise<std::string>> opened = std::make_shared<std::promise<std::string>>();
  // Declared after the clock and the token, so it is destroyed before them. The destructor of a
  // future from std::async waits for its thread, which keeps both alive for as long as the flow
  // may use them.
  std::future<Result<nlohmann::json>> result;
  std::string address, state;
  int port = 0;

  // Returns once the flow has opened its address, with port and state filled in and the flow still
  // waiting for its callback.
  void start(bool with_fake_clock = false) {
    SignInOptions o;
    o.open = [p = opened](const std::string& a) -> Result<void> {
      p->set_value(a);
      return {};
    };
    o.limits.request = 3s;
    o.limits.cancel = &cancel;
    if (with_fake_clock) o.limits.clock = &clock;
    auto f = opened->get_future();
    // The launch policy matters: a deferred call would run only when the result is asked for, and
    // the wait below would never see an address. The options are copied because this function
    // returns while the flow is still running.
    result = std::async(std::launch::async, [o] { return desktop_sign_in(o); });
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    address = f.get();
    std::smatch m;
    // The state is 64 lower-case hex digits, which is 32 bytes.
    ASSERT_TRUE(std::regex_match(address, m, std::regex("(.*)/account/login\\?desktop_port=([0-9]+)&state=([0-9a-f]{64})")))
        << address;
    port = std::stoi(m[2]);
    state = m[3];
  }
  // A request of the browser to the listener: the page, or "ERR:" with the transport's failure.
  std::string browse(const std::string& target) {
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.timeout = 10s;
    auto resp = http::send(r);
    if (!resp) return "ERR:" + resp.error().message;
    // The failure page also comes with status 200, so a test has to tell the outcome from the
    // page's text.
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header("Content-Type"), "text/html; charset=utf-8");
    return resp->body;
  }
  // Takes the result out of the future, so it can be called once for each started flow. The
  // bounded wait turns a flow that hangs into a plain mismatch.
  std::string finish() {
    if (result.wait_for(10s) != std::future_status::ready) return "UNFINISHED";
    auto r = result.get();
    return r ? r->dump() : "ERR:" + r.error().message;
  }
  // Meant for after the flow has finished. The request carries the right state, so a listener
  // still running would treat it as a genuine callback.
  bool port_refuses() {
    auto r = browse("/?ott=late&state=" + state);
    return r.starts_with("ERR:connection refused") || r.starts_with("ERR:cannot connect");
  }
};

// Each forged callback is wrong in one way: no state, a state of the right length with other
// digits, and the true state short of its first digit. All get the waiting page, and the flow
// stays open for the genuine callback.
TEST_F(SignInFlow, OnlyTheCallbackWithTheFlowsStateIsExchanged) {
  put("refresh-token", "older-refresh");
  service.on("POST", "/api/auth/ott", {.body = R"({"token":"acc-1","email":"me@x.io","refreshToken":"ref-1"})"});
  start();
  EXPECT_EQ(address.substr(0, address.find("/account/")), kDefaultSiteUrl);  // no site variable set in this test
  EXPECT_EQ(title_of(browse("/favicon.ico")), "ZEMBRA · Waiting for sign-in");
  EXPECT_EQ(title_of(browse("/?ott=forged")), "ZEMBRA · Waiting for sign-in");
  EXPECT_EQ(title_of(browse("/?ott=forged&state=" + std::string(64, '0'))), "ZEMBRA · Waiting for sign-in");
  EXPECT_EQ(title_of(browse("/?ott=forged&state=" + state.substr(1))), "ZEMBRA · Waiting for sign-in");
  // Checked before the genuine callback, since afterwards an exchange is expected.
  EXPECT_EQ(service.count("/api/auth/ott"), 0u);
  // The path is not looked at and the first token wins. Decoding turns "one%2Btime+token" into
  // "one+time token", the value expected in the exchange's body.
  const std::string page = browse("/done?ott=one%2Btime+token&ott=second&state=" + state);
  EXPECT_EQ(title_of(page), "ZEMBRA · Signed in");
  EXPECT_NE(page.find("<strong>me@x.io</strong>"), std::string::npos);
  EXPECT_EQ(finish(), R"({"email":"me@x.io"})");
  ASSERT_EQ(service.count("/api/auth/ott"), 1u);
  const auto req = service.requests().back();
  EXPECT_EQ(req.body, R"({"client":"desktop","ott":"one+time token"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
  EXPECT_EQ(entry("access-token"), "acc-1");
  EXPECT_EQ(entry("refresh-token"), "ref-1");
  EXPECT_TRUE(port_refuses());  // one use: the listener is gone
}

// One failure text has to arrive twice, as the command's error and, escaped, in the browser's tab.
// In the "refused" case the body does hold a token, which shows that the status is judged before
// the body.
TEST_F(SignInFlow, ExchangeFailuresReachTheCommandAndTheTab) {
  struct Case {
    const char* name;
    std::optional<StubReply> reply;  // nothing: the service is down
    std::string want;
    bool store_fails = false;
  } cases[] = {
      {"down", std::nullopt, "ZEMBRA could not reach zembra.app to finish signing in."},
      {"refused", StubReply{.status = 400, .body = R"({"token":"x"})"},
       "The sign-in link expired or was already used. Return to ZEMBRA and try again."},
      {"not json", StubReply{.body = "<html>"}, "Unexpected response from zembra.app."},
      {"token a number", StubReply{.body = R"({"token":5})"}, "No token in the response from zembra.app."},
      {"an array", StubReply{.body = R"(["token"])"}, "No token in the response from zembra.app."},
      {"store refuses", StubReply{.body = R"({"token":"t"})"}, "Could not save credentials on this computer. Please try again.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened = std::make_shared<std::promise<std::string>>();
    // Optional so that the closed address applies only in the pass that needs it and ends with
    // that pass.
    std::optional<test::ScopedEnv> down;
    if (c.reply) {
      service.on("POST", "/api/auth/ott", *c.reply);
    } else {
      down.emplace("VITE_API_URL", test::kClosedLoopbackUrl);
    }
    // Set again on each pass, so a failure from one case does not carry over into the next.
    store->fail_writes(c.store_fails ? std::optional(platform::no_access_error("locked")) : std::nullopt);
    start();
    const std::string page = browse("/?state=" + state + "&ott=");  // an empty token is exchanged too
    EXPECT_EQ(title_of(page), "ZEMBRA · Sign-in didn't finish");
    EXPECT_EQ(paragraph_of(page), escape_html(c.want) + " ZEMBRA is still signed out.");
    EXPECT_EQ(finish(), "ERR:" + c.want);
    EXPECT_EQ(entry("access-token"), std::nullopt);
    EXPECT_TRUE(port_refuses());
  }
  store->fail_writes(std::nullopt);
}

TEST_F(SignInFlow, AReplyWithoutRefreshTokenOrEmailKeepsTheStoredRefreshToken) {
  put("refresh-token", "kept");
  // The extra slashes must be trimmed before the path is added: the reply below is registered for
  // "/api/auth/ott" exactly.
  test::ScopedEnv slashes("VITE_API_URL", service.url() + "/api//");
  // The email is a number, so it counts as missing: the page names no account and the command
  // returns an empty address. The sign-in itself still succeeds.
  service.on("POST", "/api/auth/ott", {.body = R"({"token":"acc","email":3})"});
  start();
  const std::string page = browse("/?ott=x&state=" + state);
  EXPECT_EQ(paragraph_of(page), "ZEMBRA is ready. You can close this tab and return to the app.");
  EXPECT_EQ(finish(), R"({"email":""})");
  EXPECT_EQ(entry("access-token"), "acc");
  EXPECT_EQ(entry("refresh-token"), "kept");
}

// The limit is 300 seconds on the flow's clock: after 299 it still waits, and one more second ends
// it.
TEST_F(SignInFlow, TimeOutOnTheFlowsClockClosesThePort) {
  start(/*with_fake_clock=*/true);
  EXPECT_EQ(title_of(browse("/")), "ZEMBRA · Waiting for sign-in");
  clock.advance(299s);
  // A real pause, so that the flow's thread has time to notice the moved clock. Without it, the
  // check below could pass merely because the thread had not looked yet.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(finish(), "ERR:AUTH_TIMEOUT");
  EXPECT_TRUE(port_refuses());
  EXPECT_EQ(service.count("/api/auth/ott"), 0u);
}

// Cancelling has to end the waiting listener promptly, without a callback and without the clock
// reaching its limit.
TEST_F(SignInFlow, AnAbandonedCallEndsTheListenerToo) {
  start();
  cancel.cancel();
  EXPECT_EQ(finish(), "ERR:AUTH_CANCELLED");
  EXPECT_TRUE(port_refuses());
}

// Another program of the same user cannot share the listener's port to take the callback: a second bind,
// even one asking to share the port, fails while the flow waits.
TEST_F(SignInFlow, TheListenersPortCannotBeBoundASecondTime) {
  start();
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // The loopback address is the one the browser's requests go to, so this asks for the very
  // address and port the flow is holding.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once, because closing the socket may change errno.
  const int why = errno;
  ::close(sock);
  EXPECT_NE(bound, 0) << "a second listener could bind the sign-in port";
  if (bound != 0) EXPECT_EQ(why, EADDRINUSE);
  // No callback is coming, so the flow has to be cancelled for its result to arrive within the
  // wait.
  cancel.cancel();
  EXPECT_EQ(finish(), "ERR:AUTH_CANCELLED");
}

TEST_F(SignInFlow, SiteAddressAsSetAndOnlyWebAddressesOpened) {
  {
    test::ScopedEnv site("ZEMBRA_SITE_URL", "http://site.test/");
    start();
    // The site address is used exactly as set: its final slash is kept, which gives two before
    // "account". The service address, in contrast, has its slashes trimmed.
    EXPECT_TRUE(address.starts_with("http://site.test//account/login?desktop_port=")) << address;
    cancel.cancel();
    EXPECT_EQ(finish(), "ERR:AUTH_CANCELLED");
  }
  // An empty site setting makes a bare path: it is no web address, so nothing is opened; the flow waits.
  test::ScopedEnv empty("ZEMBRA_SITE_URL", "");
  // A proper web address as a second choice: if the flow turned to it, the open operation would be
  // called and the test would fail.
  test::ScopedEnv vite("VITE_SITE_URL", "http://vite.test");
  bool called = false;
  SignInOptions o;
  // The fixture's start cannot be used here, since it waits for an address to be opened. Capturing
  // by reference works because the result is collected before these locals go out of scope.
  o.open = [&](const std::string&) -> Result<void> {
    called = true;
    return {};
  };
  http::CancelToken stop;
  o.limits.cancel = &stop;
  auto r = std::async(std::launch::async, [&] { return desktop_sign_in(o); });
  // Leaves the flow time to call the open operation if it were going to, before it is cancelled.
  std::this_thread::sleep_for(200ms);
  stop.cancel();
  // Waits for the flow's thread to finish, so the flag can then be read without a race.
  auto out = r.get();
  EXPECT_FALSE(called);
  EXPECT_EQ(out ? out->dump() : out.error().message, "AUTH_CANCELLED");
}

}  // namespace
}  // namespace zembra::cloud
