// Account status, sign-out and the cloud request proxy against a loopback stand-in of the service, with
// the profile cached in the credential store.
#include "cloud/account.h"

#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace zembra::account {
namespace {

using test::StubReply;
using namespace std::chrono_literals;

// Flattens a result to one string so a table can hold successes and failures in the same column.
// The default nlohmann object keeps its keys sorted, so expected JSON must list keys
// alphabetically and without spaces.
std::string text_of(const Result<nlohmann::json>& r) { return r ? r->dump() : "ERR:" + r.error().message; }

class Account : public test::CloudService {};

// The reply shows what went over the wire. Only POST and GET have handlers, so the PUT and delete
// rows pass because any method here other than POST goes out as GET. The method's case does not
// matter, and a POST without a body sends "{}".
TEST_F(Account, RequestMethodsAndBodies) {
  sign_in_for_a_day();
  service.on_call("POST", "/api/echo", [](const test::StubRequest& r) { return StubReply{.body = r.body}; });
  service.on_call("GET", "/api/echo", [](const test::StubRequest& r) {
    // Answers differently when a body arrives, so the PUT and GET rows also prove that the body
    // they were given is dropped.
    return StubReply{.body = r.body.empty() ? "\"get\"" : "\"get with a body\""};
  });
  struct Case {
    std::string method;
    std::optional<nlohmann::json> body;
    std::string want;
  } cases[] = {
      {"POST", std::nullopt, "{}"},
      {"post", nlohmann::json{{"b", 1}, {"a", 2}}, R"({"a":2,"b":1})"},
      {"PUT", nlohmann::json{{"a", 1}}, "\"get\""},
      {"delete", std::nullopt, "\"get\""},
      {"GET", nlohmann::json(5), "\"get\""},
  };
  for (const auto& c : cases) {
    auto r = authorized_request(c.method, "/echo", c.body);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->first, 200);
    EXPECT_EQ(r->second.dump(), c.want) << c.method;
  }
  // "ey" is how base64url text starts when it encodes JSON opening with {" and so marks a token in
  // JWT form.
  for (const auto& req : service.requests()) EXPECT_TRUE(req.header("Authorization")->starts_with("Bearer ey"));
}

// Unlike authorized_get, this call hands back any status as a successful pair, even 401. An error
// is left for requests that got no reply or had no token.
TEST_F(Account, EveryStatusIsAReplyAndABodyThatIsNotJsonIsNull) {
  sign_in_for_a_day();
  service.on("GET", "/api/a", {.status = 404, .body = "not here", .content_type = "text/plain"});
  service.on("GET", "/api/b", {.status = 500, .body = R"({"error":"x"})"});
  service.on("GET", "/api/c", {.status = 401, .body = ""});
  auto a = authorized_request("GET", "/a", std::nullopt);
  auto b = authorized_request("GET", "/b", std::nullopt);
  auto c = authorized_request("GET", "/c", std::nullopt);
  // Stops the test before the dereferences below if one of the calls failed.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->first, 404);
  EXPECT_TRUE(a->second.is_null());
  EXPECT_EQ(b->first, 500);
  EXPECT_EQ(b->second.dump(), R"({"error":"x"})");
  EXPECT_EQ(c->first, 401);
  EXPECT_TRUE(c->second.is_null());
}

// Each row fixes what is stored and what the service answers, then checks both the status object
// and the cached profile. The profile is fresh, and the cache overwritten, only on a 200. A 401
// from the profile route or from the renewal sets sessionExpired, yet signedIn stays true because
// the tokens are still stored.
TEST_F(Account, StatusCases) {
  const std::string cached = R"({"email":"cached@x","plan":"pro"})";
  // Built from the real time, since account_status() is called here without a clock.
  const std::string expired = test::jwt_expiring_at(std::time(nullptr) - 10);
  struct Case {
    const char* name;
    // access signs in with a usable token, while refresh stores an expired one together with a
    // refresh token. With both false nothing is stored, which is the signed-out row.
    bool access, refresh;
    std::optional<StubReply> me;        // nothing: the service is down
    std::optional<StubReply> renewal;   // the reply to a renewal (expired token only)
    std::string want;
    std::string profile_after;
  } cases[] = {
      {"signed out: nothing sent, cache not shown", false, false, StubReply{.body = "{}"}, std::nullopt,
       R"({"account":null,"accountFresh":false,"sessionExpired":false,"signedIn":false})", cached},
      {"fresh profile", true, false, StubReply{.body = R"({"email":"me@x"})"}, std::nullopt,
       R"({"account":{"email":"me@x"},"accountFresh":true,"sessionExpired":false,"signedIn":true})", R"({"email":"me@x"})"},
      {"service down: the cache", true, false, std::nullopt, std::nullopt,
       R"({"account":{"email":"cached@x","plan":"pro"},"accountFresh":false,"sessionExpired":false,"signedIn":true})", cached},
      {"401 from /auth/me", true, false, StubReply{.status = 401, .body = R"({"email":"no"})"}, std::nullopt,
       R"({"account":{"email":"cached@x","plan":"pro"},"accountFresh":false,"sessionExpired":true,"signedIn":true})", cached},
      {"refused renewal", false, true, StubReply{.body = R"({"email":"no"})"}, StubReply{.status = 401},
       R"({"account":{"email":"cached@x","plan":"pro"},"accountFresh":false,"sessionExpired":true,"signedIn":true})", cached},
      {"500 changes nothing", true, false, StubReply{.status = 500, .body = R"({"email":"no"})"}, std::nullopt,
       R"({"account":{"email":"cached@x","plan":"pro"},"accountFresh":false,"sessionExpired":false,"signedIn":true})", cached},
      {"a 200 that is not JSON caches null", true, false, StubReply{.body = "<html>"}, std::nullopt,
       R"({"account":null,"accountFresh":true,"sessionExpired":false,"signedIn":true})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store, so tokens from the row before would otherwise decide this row's
    // result.
    store->remove("zembra-ai", "access-token");
    store->remove("zembra-ai", "refresh-token");
    put("account-profile", cached);
    if (c.access) sign_in_for_a_day();
    if (c.refresh) {
      put("access-token", expired);
      put("refresh-token", "r1");
    }
    // Handlers stay registered but the record starts empty, so the check for no requests covers
    // this row alone.
    service.clear_requests();
    // Declared outside the branch so that the closed address is still in force when
    // account_status() runs and ends with the row.
    std::optional<test::ScopedEnv> down;
    if (c.me) {
      service.on("GET", "/api/auth/me", *c.me);
    } else {
      down.emplace("VITE_API_URL", test::kClosedLoopbackUrl);
    }
    if (c.renewal) service.on("POST", "/api/auth/desktop-refresh", *c.renewal);
    EXPECT_EQ(account_status().dump(), c.want);
    // Failed fetches must leave the cached text untouched, while a 200 that does not parse
    // replaces it with the text null.
    EXPECT_EQ(entry("account-profile"), c.profile_after);
    if (!c.access && !c.refresh) EXPECT_TRUE(service.requests().empty());
  }
}

TEST_F(Account, ProfileEntryAndSignOut) {
  EXPECT_EQ(load_account_profile(), std::nullopt);
  // An entry that does not parse reads the same as a missing one, not as an error.
  put("account-profile", "not json");
  EXPECT_EQ(load_account_profile(), std::nullopt);
  save_account_profile(nlohmann::json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(entry("account-profile"), R"({"a":"x","b":1})");
  // A refused write must be neither reported nor damaging: the object saved before it is read back
  // below.
  store->fail_writes(platform::no_access_error("locked"));
  save_account_profile(nlohmann::json(1));  // ignored
  store->fail_writes(std::nullopt);
  EXPECT_EQ(load_account_profile()->dump(), R"({"a":"x","b":1})");

  test::CapturedLog log;
  sign_in_for_a_day();
  put("refresh-token", "r");
  // Sign-out still answers {} when nothing can be removed, so the caller cannot tell from the
  // reply that the entries remain. The second call, with removal working, clears the three
  // entries.
  store->fail_removes(platform::platform_failure_error("busy"));
  EXPECT_EQ(account_sign_out().dump(), "{}");  // failures ignored
  store->fail_removes(std::nullopt);
  EXPECT_EQ(account_sign_out().dump(), "{}");
  EXPECT_EQ(entry("access-token"), std::nullopt);
  EXPECT_EQ(entry("refresh-token"), std::nullopt);
  EXPECT_EQ(entry("account-profile"), std::nullopt);
  EXPECT_EQ(account_sign_out().dump(), "{}");  // nothing left: still fine
  auto lines = log.lines();
  // One line for each sign-out call: the one whose removals failed, the one that cleared the store
  // and the one that found it empty.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l, "INFO [account] signed out");
  EXPECT_EQ(account_status().dump(), R"({"account":null,"accountFresh":false,"sessionExpired":false,"signedIn":false})");
  // Covers the whole test: sign-out is local and tells the service nothing, and a signed-out
  // status asks nothing.
  EXPECT_TRUE(service.requests().empty());
}

// The proxy ignores the method's case but compares the path exactly, so a trailing slash, a
// capital or a query string is refused. The service's 403 comes back as data, with its status
// beside the body.
TEST_F(Account, CloudRequestPassesOnlyTheAllowedRoute) {
  sign_in_for_a_day();
  service.on("GET", "/api/team/members", {.status = 403, .body = R"({"message":"admins only"})"});
  struct Case {
    // The row with "GET " expects two spaces in its error, one from the method itself and one as
    // separator, which shows that the method is not trimmed.
    std::string method, path, want;
  } cases[] = {
      {"GET", "/team/members", R"({"body":{"message":"admins only"},"status":403})"},
      {"get", "/team/members", R"({"body":{"message":"admins only"},"status":403})"},
      {"POST", "/team/members", "ERR:CLOUD_PATH_NOT_ALLOWED: POST /team/members"},
      {"GET", "/team/members/", "ERR:CLOUD_PATH_NOT_ALLOWED: GET /team/members/"},
      {"GET", "/team/Members", "ERR:CLOUD_PATH_NOT_ALLOWED: GET /team/Members"},
      {"GET", "/team/members?x=1", "ERR:CLOUD_PATH_NOT_ALLOWED: GET /team/members?x=1"},
      {"GET ", "/team/members", "ERR:CLOUD_PATH_NOT_ALLOWED: GET  /team/members"},
      {"GET", "/auth/me", "ERR:CLOUD_PATH_NOT_ALLOWED: GET /auth/me"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(cloud_request(c.method, c.path, std::nullopt)), c.want) << c.method << c.path;
  // Of the eight rows only the first two reach the service; the others are refused before anything
  // is sent.
  EXPECT_EQ(service.requests().size(), 2u);
  for (const auto& r : service.requests()) EXPECT_EQ(r.path, "/api/team/members");

  // A refused route reads no token: even an unreadable store does not change its answer.
  store->fail_reads(platform::no_access_error("locked"));
  EXPECT_EQ(text_of(cloud_request("DELETE", "/team/members", std::nullopt)), "ERR:CLOUD_PATH_NOT_ALLOWED: DELETE /team/members");
  store->fail_reads(std::nullopt);
  // With reads working again, the allowed route passes the route check and fails at the next step,
  // the missing token.
  store->remove("zembra-ai", "access-token");
  EXPECT_EQ(text_of(cloud_request("GET", "/team/members", std::nullopt)), "ERR:AUTH_REQUIRED");
}

}  // namespace
}  // namespace zembra::account
