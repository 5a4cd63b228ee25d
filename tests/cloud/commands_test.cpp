// The cloud commands as the dispatcher runs them: argument checks before any request, and the replies'
// exact text.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "cloud_fixture.h"

namespace zembra::main {
namespace {

// Sends command names with JSON argument text through the dispatcher and compares the reply text,
// where a refused or failed command answers with the prefix "ERR:". Set-up installs the in-memory
// credential store and then registers the cloud commands with the harness's dispatcher. The
// loopback service answers with what a test has prepared and records what reaches it, so a test
// can tell a refusal made locally from one made after a request.
class CloudCommands : public test::CloudService {
 protected:
  test::DispatchHarness h;
  void SetUp() override {
    CloudService::SetUp();
    register_cloud_commands(h.d());
  }
};

TEST_F(CloudCommands, HistoryPageIsCheckedBeforeAnyRequest) {
  sign_in_for_a_day();
  service.on("GET", "/api/vault/transactions", {.body = R"([{"id":"a","amount":3}])"});
  // A page is a whole number from 0 to 4294967295. The value 4294967296 is 2^32, one past the
  // 32-bit unsigned range, and must be refused, not wrapped round to 0.
  for (const char* bad : {R"({"page":"1"})", R"({"page":-1})", R"({"page":1.5})", R"({"page":4294967296})", R"({"page":true})"}) {
    EXPECT_TRUE(h.call("vault_get_history", bad).starts_with("ERR:invalid args `page` for command `vault_get_history`")) << bad;
  }
  // A usable reply was prepared above, so the empty record shows that the refusals came before the
  // network.
  EXPECT_TRUE(service.requests().empty());
  const std::string want = R"([{"id":"a","type":"","amount":3.0,"tx_hash":null,"status":"","date":0}])";
  // A missing page and a null one both mean that no page was given.
  for (const char* ok : {"{}", R"({"page":null})", R"({"page":4294967295})"}) EXPECT_EQ(h.call("vault_get_history", ok), want) << ok;
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(CloudCommands, RepliesAsWritten) {
  EXPECT_EQ(h.call("refresh_cloud_session", "{}"), "null");
  EXPECT_EQ(h.call("vault_get_balance", "{}"), "ERR:AUTH_REQUIRED");
  EXPECT_EQ(h.call("cloud_request", R"({"method":"POST","path":"/team/members","body":{"x":1}})"),
            "ERR:CLOUD_PATH_NOT_ALLOWED: POST /team/members");
  service.on("POST", "/api/auth/login", {.body = R"({"accessToken":"a","refreshToken":"r"})"});
  EXPECT_EQ(h.call("cloud_login", R"({"email":"Me@X","password":"p"})"), R"("Me@X")");
  // The login reply's "a" is no three-part token with an expiry, so one valid for a day is put in
  // the store before the signed-in calls.
  put("access-token", test::jwt_expiring_at(std::time(nullptr) + 86400));
  service.on("GET", "/api/vault/balance", {.body = R"({"balance":12,"last_updated":5})"});
  EXPECT_EQ(h.call("vault_get_balance", "{}"), R"({"balance":12.0,"last_updated":5})");
  service.on("GET", "/api/auth/me", {.body = R"({"email":"me@x"})"});
  EXPECT_EQ(h.call("account_status", "{}"),
            R"({"account":{"email":"me@x"},"accountFresh":true,"sessionExpired":false,"signedIn":true})");
  EXPECT_EQ(h.call("account_sign_out", "{}"), "{}");
  EXPECT_EQ(entry("account-profile"), std::nullopt);
}

}  // namespace
}  // namespace zembra::main
