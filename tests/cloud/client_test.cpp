// The service client and the session renewal against a loopback stand-in of the maker's web service:
// the base-URL rules, the failure texts, the token's expiry, the renewal's cases and the password login.
#include "cloud/client.h"

#include <gtest/gtest.h>

#include "cloud/account.h"
#include "cloud/sign_in.h"
#include "cloud_fixture.h"

namespace zembra::cloud {
namespace {

using test::StubReply;
using namespace std::chrono_literals;

// A fixed present for the expiry arithmetic, so that boundary cases such as 3600 and 3601 seconds
// do not depend on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000;

// JSON results are dumped, so a JSON string shows its quotes here, while the overload below
// returns a plain string bare. The tests of refresh_cloud_session and renew_session differ in
// their expected text for this reason.
std::string text_of(const Result<nlohmann::json>& r) { return r ? r->dump() : "ERR:" + r.error().message; }
std::string text_of(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message; }

// The variables are read on each call and used exactly as set: nothing is trimmed, no slash is
// removed, and an empty value does not bring back the default.
TEST(CloudSettings, AddressesFollowTheirVariablesAsSet) {
  {
    test::ScopedEnv unset("VITE_API_URL", std::nullopt);
    EXPECT_EQ(api_base_url(), "https://api.zembra.app/api");
    // Both namespaces offer this function and must give the same address, or the two kinds of
    // request would go to different places.
    EXPECT_EQ(account::api_base_url(), api_base_url());
  }
  for (const std::string v : {"", "http://127.0.0.1:9/api/", " http://x "}) {
    test::ScopedEnv set("VITE_API_URL", v);
    EXPECT_EQ(api_base_url(), v);
    EXPECT_EQ(account::api_base_url(), v);
  }
  struct Case {
    // The first variable wins whenever it is set, then the second, then the built-in address.
    std::optional<std::string> zembra, vite;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "https://zembra.app"},
      {std::nullopt, "http://vite/", "http://vite/"},
      {"", "http://vite", ""},  // set but empty still counts
      {"http://site/", "http://vite", "http://site/"},
  };
  for (const auto& c : cases) {
    // Both variables are forced in each row, also to unset, so the environment of the machine
    // running the tests cannot change the outcome.
    test::ScopedEnv z("ZEMBRA_SITE_URL", c.zembra), v("VITE_SITE_URL", c.vite);
    EXPECT_EQ(site_base_url(), c.want);
  }
}

// The order is error.message, then message, then error itself when it is a string. Values of
// another type are skipped: with {"error":{"message":7},"message":""} the 7 is passed over and the
// empty string is taken. If nothing fits, or the body is not a JSON object, a general text with
// the status is used.
TEST(CloudErrors, ServerErrorMessageTakesTheFirstStringInOrder) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {500, R"({"error":{"message":"nested"},"message":"outer"})", "nested"},
      {500, R"({"message":"outer","error":"plain"})", "outer"},
      {500, R"({"error":"plain"})", "plain"},
      {500, R"({"error":{"message":7},"message":""})", ""},  // an empty string is returned as sent
      {502, "<html><body>Bad gateway</body></html>", "Server error (502). Please try again."},
      {502, "", "Server error (502). Please try again."},
      {502, R"({"error":{"code":1}})", "Server error (502). Please try again."},
      {400, R"({"message":42})", "Server error (400). Please try again."},
      {418, R"(["message","x"])", "Server error (418). Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(server_error_message(c.status, c.body), c.want) << c.body;
}

// The result is the number of seconds from the given time to exp, so an expiry five seconds ago
// gives -5. The first and third parts are not examined, which is why "header" and "sig" will do.
TEST(CloudTokens, ExpiryIsReadFromThePayloadOnly) {
  struct Case {
    std::string token;
    // Nothing means that no expiry could be read. That covers an exp that is fractional, a string,
    // missing, or one above the largest signed 64-bit integer, as well as a payload that is cut
    // short or cannot be decoded.
    std::optional<std::int64_t> want;
  } cases[] = {
      {test::jwt_expiring_at(kNow + 3600), 3600},
      {test::jwt_expiring_at(kNow - 5), -5},
      {test::jwt_with_payload(R"({"exp":1700000010,"exp":1700000020})"), 20},  // a repeated key keeps its last value
      {test::base64url("{}") + "." + test::base64url(R"({"exp":1700000100})"), 100},  // two parts suffice
      {"header." + test::base64url(R"({"exp":1700000100})") + "==.sig", 100},         // "=" padding is removed
      {test::jwt_with_payload(R"({"exp":1700000100.5})"), std::nullopt},
      {test::jwt_with_payload(R"({"exp":"1700000100"})"), std::nullopt},
      {test::jwt_with_payload(R"({"exp":9223372036854775808})"), std::nullopt},
      {test::jwt_with_payload(R"({"sub":"x"})"), std::nullopt},
      {test::jwt_with_payload("not json"), std::nullopt},
      {"no-dots-at-all", std::nullopt},
      {"a.b+c/d.e", std::nullopt},  // the standard alphabet is refused
      {"a." + test::base64url(R"({"exp":1700000100})").substr(0, 5) + ".c", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jwt_expiry(c.token, kNow), c.want) << c.token;
  // "+" and "/" in a payload that would decode with the standard alphabet: refused, not misread.
  std::string payload = test::base64url(R"({"exp":1700000100,"x":"?>?"})");
  // Guards the test itself: without one of these characters the swap below would change nothing
  // and a normal token would be checked.
  ASSERT_NE(payload.find_first_of("-_"), std::string::npos);
  // Rewrites the payload from the URL alphabet to the standard one, leaving the encoded bytes the
  // same, so only the choice of alphabet can cause the refusal.
  for (char& ch : payload) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  EXPECT_EQ(jwt_expiry("h." + payload + ".s", kNow), std::nullopt);
}

// Runs the renewal against a clock standing at kNow, so tokens built relative to kNow have an
// exact remaining life.
class Renewal : public test::CloudService {
 protected:
  platform::ManualClock clock{platform::Clock::SystemTime{std::chrono::seconds(kNow)}};
  // Holds a pointer to the clock member, so the limits must not be used beyond the fixture's life.
  // The two seconds keep a stuck request from holding up the run.
  ServiceLimits limits{.request = 2s, .clock = &clock};
};

// A token is used as it stands only while it has more than 3600 seconds left; at exactly 3600 it
// is renewed.
TEST_F(Renewal, TheHourBoundary) {
  service.on("POST", "/api/auth/desktop-refresh", {.body = R"({"token":"renewed"})"});
  put("refresh-token", "r1");
  // 3601 seconds ahead: used as it is, nothing sent.
  put("access-token", test::jwt_expiring_at(kNow + 3601));
  EXPECT_EQ(text_of(renew_session(limits)), test::jwt_expiring_at(kNow + 3601));
  EXPECT_EQ(service.requests().size(), 0u);
  // Exactly 3600 seconds ahead: renewed.
  put("access-token", test::jwt_expiring_at(kNow + 3600));
  EXPECT_EQ(text_of(renew_session(limits)), "renewed");
  ASSERT_EQ(service.requests().size(), 1u);
  // The refresh token travels in the body, and the old access token is not sent at all, as the
  // missing Authorization header shows.
  EXPECT_EQ(service.requests()[0].body, R"({"refreshToken":"r1"})");
  EXPECT_EQ(service.requests()[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(entry("access-token"), "renewed");
  // The reply brought no new refresh token, so the stored one has to stay or the next renewal
  // would have nothing to send.
  EXPECT_EQ(entry("refresh-token"), "r1");
}

// Only a 401 ends the session, with AUTH_EXPIRED. When the service is down or answers with a 5xx,
// the current token is returned even if expired, and AUTH_REQUIRED appears only if there is none.
// A success reply without a string token is an error, and then its refresh token is not stored
// either: the "no token" row still holds r1 although r2 was sent.
TEST_F(Renewal, CasesOfTheRenewalReply) {
  const std::string expired = test::jwt_expiring_at(kNow - 10);
  struct Case {
    const char* name;
    std::optional<std::string> access, refresh;
    std::optional<StubReply> reply;  // nothing: the service is down
    std::string want;
    // Expected store contents after the call. A refusal leaves both tokens where they were;
    // clearing them is not part of renewal.
    std::optional<std::string> access_after, refresh_after;
    std::size_t sent;
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, StubReply{}, "ERR:AUTH_REQUIRED", std::nullopt, std::nullopt, 0},
      {"expired, no refresh token", expired, std::nullopt, StubReply{}, expired, expired, std::nullopt, 0},
      {"only a refresh token, service down", std::nullopt, "r1", std::nullopt, "ERR:AUTH_REQUIRED", std::nullopt, "r1", 0},
      {"service down keeps the token", expired, "r1", std::nullopt, expired, expired, "r1", 0},
      {"refused", expired, "r1", StubReply{.status = 401, .body = R"({"token":"x"})"}, "ERR:AUTH_EXPIRED", expired, "r1", 1},
      {"server error keeps the token", expired, "r1", StubReply{.status = 500}, expired, expired, "r1", 1},
      {"server error, no access token", std::nullopt, "r1", StubReply{.status = 503}, "ERR:AUTH_REQUIRED", std::nullopt, "r1", 1},
      {"token only", expired, "r1", StubReply{.body = R"({"token":"new"})"}, "new", "new", "r1", 1},
      {"both", expired, "r1", StubReply{.body = R"({"token":"new","refreshToken":"r2"})"}, "new", "new", "r2", 1},
      {"refresh token a number", expired, "r1", StubReply{.body = R"({"token":"new","refreshToken":5})"}, "new", "new", "r1", 1},
      {"snake case is not read", expired, "r1", StubReply{.body = R"({"token":"new","refresh_token":"r2"})"}, "new", "new", "r1", 1},
      {"no token", expired, "r1", StubReply{.body = R"({"refreshToken":"r2"})"}, "ERR:AUTH_RENEW_PARSE: no token", expired, "r1", 1},
      {"token a number", expired, "r1", StubReply{.body = R"({"token":1})"}, "ERR:AUTH_RENEW_PARSE: no token", expired, "r1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from an empty store, because a row with no token would otherwise find the one left by
    // the row before.
    store->remove("zembra-ai", "access-token");
    store->remove("zembra-ai", "refresh-token");
    if (c.access) put("access-token", *c.access);
    if (c.refresh) put("refresh-token", *c.refresh);
    service.clear_requests();
    // Lives until the end of the row, so the closed address still applies when renew_session runs.
    std::optional<test::ScopedEnv> down;
    if (c.reply) {
      service.on("POST", "/api/auth/desktop-refresh", *c.reply);
    } else {
      down.emplace("VITE_API_URL", test::kClosedLoopbackUrl);
    }
    EXPECT_EQ(text_of(renew_session(limits)), c.want);
    EXPECT_EQ(entry("access-token"), c.access_after);
    EXPECT_EQ(entry("refresh-token"), c.refresh_after);
    EXPECT_EQ(service.requests().size(), c.sent);
  }
}

// Two failures after the service has answered: a body that does not parse, and new tokens that
// cannot be saved.
TEST_F(Renewal, ANonJsonReplyAndAStoreThatRefusesTheWrite) {
  put("access-token", "opaque");  // an expiry that cannot be read: renewed on every request
  put("refresh-token", "r1");
  service.on("POST", "/api/auth/desktop-refresh", {.body = "<html>"});
  auto r = renew_session(limits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("AUTH_RENEW_PARSE: ")) << r.error().message;
  // Bad JSON carries its own detail after the prefix and must stay distinct from valid JSON that
  // lacks a token.
  EXPECT_NE(r.error().message, "AUTH_RENEW_PARSE: no token");

  service.on("POST", "/api/auth/desktop-refresh", {.body = R"({"token":"new","refreshToken":"r2"})"});
  // The renewal succeeded at the service, but a token that cannot be stored is reported as the
  // store's own error and not returned. Both old entries survive.
  store->fail_writes(platform::platform_failure_error("locked"));
  EXPECT_EQ(text_of(renew_session(limits)), "ERR:Platform secure storage failure: locked");
  store->fail_writes(std::nullopt);
  EXPECT_EQ(entry("access-token"), "opaque");
  EXPECT_EQ(entry("refresh-token"), "r1");
}

// Four renewals give four lines, one for each outcome: server error, refusal, success and no
// connection.
TEST_F(Renewal, LogLinesAreExactAndCarryNoToken) {
  test::CapturedLog log;
  const std::string access = test::jwt_expiring_at(kNow + 10);
  put("access-token", access);
  put("refresh-token", "refresh-secret-1");
  // The replies are handed out in order, one per call. The first two leave the stored tokens
  // alone, so the third call still has a refresh token to send.
  service.on_sequence("POST", "/api/auth/desktop-refresh",
                      {{.status = 500}, {.status = 401}, {.body = R"({"token":"access-secret-2","refreshToken":"refresh-secret-3"})"}});
  (void)renew_session(limits);
  (void)renew_session(limits);
  (void)renew_session(limits);
  {
    test::ScopedEnv down("VITE_API_URL", test::kClosedLoopbackUrl);
    // Puts back the token with ten seconds left, which is due for renewal, so the call tries the
    // closed address and falls back to this token.
    put("access-token", access);
    (void)renew_session(limits);
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "WARN [auth] session renewal failed: HTTP 500");
  EXPECT_EQ(lines[1], "WARN [auth] refresh token refused - the user must sign in again");
  EXPECT_EQ(lines[2], "INFO [auth] cloud session renewed");
  // The text in brackets describes the connection failure and may vary, so only the two ends are
  // compared.
  EXPECT_TRUE(lines[3].starts_with("WARN [auth] session renewal unreachable (")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with(") - using the current token")) << lines[3];
  const std::string raw = log.raw();
  // Searches the raw log for both the tokens sent and those received, and for the service's
  // address, so a new log message must not quote any of them.
  for (const std::string secret : {access, std::string("refresh-secret-1"), std::string("access-secret-2"),
                                   std::string("refresh-secret-3"), service.url()})
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
}

// Being signed out is an ordinary answer here: AUTH_REQUIRED from the renewal becomes JSON null,
// and a token becomes a JSON string. A refused refresh token is still an error.
TEST_F(Renewal, RefreshCommandAnswersNullWhenSignedOut) {
  EXPECT_EQ(text_of(refresh_cloud_session(limits)), "null");
  put("access-token", test::jwt_expiring_at(kNow + 7200));
  EXPECT_EQ(text_of(refresh_cloud_session(limits)), "\"" + test::jwt_expiring_at(kNow + 7200) + "\"");
  // Zero seconds left, well inside the hour, so the refusal registered below is what the command
  // meets.
  put("access-token", test::jwt_expiring_at(kNow));
  put("refresh-token", "r");
  service.on("POST", "/api/auth/desktop-refresh", {.status = 401});
  EXPECT_EQ(text_of(refresh_cloud_session(limits)), "ERR:AUTH_EXPIRED");
}

class AuthorizedGet : public test::CloudService {
 protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, so it has to be called explicitly, and before
    // signing in, which works on the base's store.
    CloudService::SetUp();
    token = sign_in_for_a_day();
  }
  // Sets the reply for one route and fetches it at once. The path passed in lacks "/api" because
  // that part comes from the base address.
  std::string get(StubReply reply) {
    service.on("GET", "/api/vault/balance", std::move(reply));
    return text_of(authorized_get("/vault/balance"));
  }
  std::string token;
};

// Here, unlike in authorized_request, a status of 401 or above is an error. A 401 gives the fixed
// code AUTH_EXPIRED and drops the server's message, while the 5xx rows use the text from
// server_error_message. A success needs a JSON body, so even an empty 204 is refused.
TEST_F(AuthorizedGet, StatusesAndBodies) {
  struct Case {
    StubReply reply;
    std::string want;
  } cases[] = {
      {{.status = 200, .body = R"({"balance":1})"}, R"({"balance":1})"},
      {{.status = 200, .body = "[1, 2]"}, "[1,2]"},
      {{.status = 200, .body = "plain text"}, "ERR:Unexpected response from server."},
      {{.status = 200, .body = ""}, "ERR:Unexpected response from server."},
      {{.status = 204, .body = ""}, "ERR:Unexpected response from server."},
      {{.status = 401, .body = R"({"message":"token revoked"})"}, "ERR:AUTH_EXPIRED"},
      {{.status = 500, .body = R"({"error":{"message":"db down"}})"}, "ERR:db down"},
      {{.status = 502, .body = "<html>", .content_type = "text/html"}, "ERR:Server error (502). Please try again."},
  };
  for (const auto& c : cases) EXPECT_EQ(get(c.reply), c.want) << c.reply.status << " " << c.reply.body;
  // The token should go out as it was stored; the first row's request stands for the rest.
  const auto req = service.requests().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.header("Authorization"), "Bearer " + token);
}

// Base and path are simply put together, so a base ending in a slash gives a double slash in the
// request.
TEST_F(AuthorizedGet, AddressesAreJoinedAsTheyStand) {
  {
    test::ScopedEnv slash("VITE_API_URL", service.url() + "/api/");
    (void)authorized_get("/auth/me");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api//auth/me");
  }
  // An empty base leaves "/auth/me" with no host and counts as unreachable, just like a closed
  // port. authorized_get reports this as a sentence for the user, authorized_request as the code
  // OFFLINE.
  for (const std::string base : {std::string(""), std::string(test::kClosedLoopbackUrl)}) {
    test::ScopedEnv env("VITE_API_URL", base);
    EXPECT_EQ(text_of(authorized_get("/auth/me")), "ERR:Could not reach ZEMBRA cloud. Check your internet connection.");
    auto r = account::authorized_request("GET", "/auth/me", std::nullopt);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, "OFFLINE");
  }
}

// A reply that comes too late is treated like no connection at all, in both kinds of request.
TEST_F(AuthorizedGet, BothRequestsAreBoundedBySettableLimits) {
  service.on("GET", "/api/slow", {.body = "{}", .delay = 2s});
  ServiceLimits quick{.request = 200ms};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(text_of(authorized_get("/slow", quick)), "ERR:Could not reach ZEMBRA cloud. Check your internet connection.");
  auto r = account::authorized_request("GET", "/slow", std::nullopt, quick);
  EXPECT_EQ(r ? std::string("ok") : r.error().message, "OFFLINE");
  // Two requests of 200 ms take about 400 ms. The bound lies below the 2 s delay, so it fails if
  // even one of them waits for the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(ServiceLimits{}.request, 15s);
}

// The token is looked up before connecting, so without one neither kind of request leaves the
// machine.
TEST_F(AuthorizedGet, NoTokenSendsNothing) {
  store->remove("zembra-ai", "access-token");
  EXPECT_EQ(text_of(authorized_get("/vault/balance")), "ERR:AUTH_REQUIRED");
  auto r = account::authorized_request("POST", "/x", nlohmann::json::object());
  EXPECT_EQ(r ? std::string("ok") : r.error().message, "AUTH_REQUIRED");
  EXPECT_TRUE(service.requests().empty());
}

class Login : public test::CloudService {
 protected:
  // The default address has spaces and capitals, and the password a space and a quote, to show
  // that neither is trimmed, lowercased or badly escaped on the way.
  std::string login(StubReply reply, const std::string& email = " Someone@Example.COM ") {
    service.on("POST", "/api/auth/login", std::move(reply));
    return text_of(cloud_login(email, "pa ss\"word"));
  }
};

// A login returns the email from the reply if it is a string, otherwise the one typed, unchanged.
// Each token is looked for under its camel case name first and then in snake case, skipping values
// that are not strings: with accessToken 1 and access_token "a4", a4 is stored. An empty refresh
// token is not stored, and without an access token nothing is.
TEST_F(Login, RepliesAndWhatIsStored) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    std::optional<std::string> access, refresh;
  } cases[] = {
      {"camel case", R"({"accessToken":"a1","refreshToken":"r1","email":"e@x"})", "e@x", "a1", "r1"},
      {"snake case", R"({"access_token":"a2","refresh_token":"r2"})", " Someone@Example.COM ", "a2", "r2"},
      {"camel beats snake", R"({"accessToken":"a3","access_token":"s3","refreshToken":"r3","refresh_token":"t3"})",
       " Someone@Example.COM ", "a3", "r3"},
      {"a number falls back", R"({"accessToken":1,"access_token":"a4","email":7})", " Someone@Example.COM ", "a4", std::nullopt},
      {"empty refresh token", R"({"accessToken":"a5","refreshToken":""})", " Someone@Example.COM ", "a5", std::nullopt},
      {"no token", R"({"refreshToken":"r6"})", "ERR:Login succeeded but no token was returned. Please try again.",
       std::nullopt, std::nullopt},
      {"not json", "welcome", "ERR:Unexpected response from server.", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row so that an expected absence means this login stored nothing, not that
    // an older value was overlooked.
    store->remove("zembra-ai", "access-token");
    store->remove("zembra-ai", "refresh-token");
    EXPECT_EQ(login({.body = c.body}), c.want);
    EXPECT_EQ(entry("access-token"), c.access);
    EXPECT_EQ(entry("refresh-token"), c.refresh);
  }
  // Requests add up over the rows, so the front one belongs to the first row, and its body shows
  // the email and password as typed.
  const auto req = service.requests().front();
  EXPECT_EQ(req.body, R"({"email":" Someone@Example.COM ","password":"pa ss\"word"})");
  EXPECT_EQ(req.header("Authorization"), std::nullopt);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
}

// A 401 gives a fixed text whatever the server says, while other statuses pass on the server's
// message or the general text.
TEST_F(Login, FailuresAndAnUnusableStore) {
  EXPECT_EQ(login({.status = 401, .body = R"({"message":"nope"})"}), "ERR:Incorrect email or password.");
  EXPECT_EQ(login({.status = 429, .body = R"({"message":"Too many attempts"})"}), "ERR:Too many attempts");
  EXPECT_EQ(login({.status = 500, .body = ""}), "ERR:Server error (500). Please try again.");
  put("refresh-token", "old");
  // The login itself succeeds, but tokens that cannot be stored make it fail with a text of its
  // own, not the store's. The earlier refresh token remains.
  store->fail_writes(platform::no_access_error("locked"));
  EXPECT_EQ(login({.body = R"({"accessToken":"a","refreshToken":"r"})"}), "ERR:Could not save credentials. Please try again.");
  store->fail_writes(std::nullopt);
  EXPECT_EQ(entry("refresh-token"), "old");
  // In force to the end of the test, so the last login has nothing to connect to.
  test::ScopedEnv down("VITE_API_URL", test::kClosedLoopbackUrl);
  EXPECT_EQ(text_of(cloud_login("a@b", "p")), "ERR:Could not reach ZEMBRA cloud. Check your internet connection.");
}

}  // namespace
}  // namespace zembra::cloud
