// The Google Drive account link against a loopback stand-in of the backend service: URLs, the header,
// the replies and their decoding rules, failures and time limits; and the legacy secret file at set-up.
#include "connectors/gdrive_link.h"

#include <gtest/gtest.h>

#include "platform/log.h"
#include "records/record.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra::connectors {
namespace {

namespace fs = std::filesystem;
using test::StubReply;

// The cases check that this string reaches the backend unchanged in the x-zembra-local header.
const std::string kSecret(64, 'a');

// Member order matters: the environment setting is built from the server's address, so the server
// has to be declared first. It is also destroyed last, after the setting has been restored.
class GdriveLink : public ::testing::Test {
 protected:
  test::StubServer backend;
  test::ScopedEnv url{"BACKEND_URL", backend.url()};
  std::vector<std::string> browser;
  // Records the address and reports success, so no real browser starts and a case can check
  // exactly what would have been opened.
  OpenBrowser open = [this](const std::string& u) -> Result<void> {
    browser.push_back(u);
    return {};
  };

  // Sets the reply, connects, and reduces the outcome to one string: "ok" or the error message. An
  // empty opener selects the recording one above.
  std::string connect_error(StubReply reply, const OpenBrowser& opener = {}) {
    backend.on("GET", "/api/auth/google", std::move(reply));
    auto r = gdrive_connect(kSecret, opener ? opener : open);
    return r ? std::string("ok") : r.error().message;
  }
  // Success and failure both come back as text, the record as its JSON, so tables of replies can
  // be compared directly.
  std::string status(StubReply reply) {
    backend.on("GET", "/api/auth/google/status", std::move(reply));
    auto r = gdrive_connection_status(kSecret);
    return r ? records::to_json(*r) : r.error().message;
  }
};

TEST_F(GdriveLink, BaseUrlIsTheSettingUnchangedElseTheLoopbackBackend) {
  EXPECT_EQ(backend_url(), backend.url());
  {
    // Both overrides last until the end of this block. After it the fixture's own BACKEND_URL
    // applies again, which the next lines build on.
    test::ScopedEnv unset("BACKEND_URL", std::nullopt);
    test::ScopedEnv port("ZEMBRA_BACKEND_PORT", std::to_string(backend.port()));
    EXPECT_EQ(backend_url(), "http://localhost:" + std::to_string(backend.port()));
  }
  test::ScopedEnv slash("BACKEND_URL", backend.url() + "/");
  EXPECT_EQ(backend_url(), backend.url() + "/");
  // Nothing is normalised: the path then begins with a double slash.
  (void)gdrive_disconnect(kSecret);
  // The setting ends in a slash and the path begins with one, so joining them gives
  // "//api/auth/google". The call's result is ignored because only the path that arrived matters.
  ASSERT_EQ(backend.requests().size(), 1u);
  EXPECT_EQ(backend.requests()[0].path, "//api/auth/google");
}

TEST_F(GdriveLink, AnEmptyOrClosedBackendIsUnreachable) {
  for (const std::string& base : {std::string(""), std::string("http://127.0.0.1:1")}) {
    // Replaces the fixture's address for one round of the loop and puts it back at the end of that
    // round.
    test::ScopedEnv env("BACKEND_URL", base);
    auto c = gdrive_connect(kSecret, open);
    auto s = gdrive_connection_status(kSecret);
    auto d = gdrive_disconnect(kSecret);
    // All three calls must fail here, and with the same prefix, whichever request was being made.
    for (const auto* msg : {&c.error().message, &s.error().message, &d.error().message})
      EXPECT_TRUE(msg->starts_with("Backend unreachable: ")) << base << ": " << *msg;
  }
  EXPECT_TRUE(browser.empty());
}

TEST_F(GdriveLink, ConnectHandsTheSignInPageToTheBrowser) {
  // A usable url wins even when the reply also has an error text.
  EXPECT_EQ(connect_error({.status = 200, .body = R"({"url":"https://accounts.example/o?x=1","error":"ignored"})"}), "ok");
  // The array form of the record reads too.
  EXPECT_EQ(connect_error({.status = 200, .body = R"(["https://accounts.example/a", null])"}), "ok");
  // Both addresses arrive in call order and unaltered, query string included.
  EXPECT_EQ(browser, (std::vector<std::string>{"https://accounts.example/o?x=1", "https://accounts.example/a"}));
  // The first of the two requests made above.
  const auto req = backend.requests().front();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.query, "purpose=drive");
  EXPECT_EQ(req.header("x-zembra-local"), kSecret);
  EXPECT_EQ(req.body, "");
}

TEST_F(GdriveLink, ConnectFailures) {
  struct Case {
    StubReply reply;
    std::string error;  // a prefix for the decoder's own texts
  };
  // The cases follow the order of choice: the backend's own error text if there is one, else the
  // status line, else for an undecodable body the status with the decoder's message. A 200 without
  // a url is a failure too, and a null url counts as absent. The last case decodes well but is
  // refused because its address is not a web address.
  const std::vector<Case> cases = {
      {{.status = 503, .body = R"({"error":"Google Drive is not connected in this version of ZEMBRA."})"},
       "Google Drive is not connected in this version of ZEMBRA."},
      {{.status = 200, .body = "{}"}, "Backend returned 200 OK"},
      {{.status = 503, .body = R"({"url":null})"}, "Backend returned 503 Service Unavailable"},
      {{.status = 599, .body = "{}"}, "Backend returned 599 <unknown status code>"},
      {{.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "Bad response from backend (502 Bad Gateway): "},
      {{.status = 200, .body = R"({"url":"https://a","url":"https://b"})"},
       "Bad response from backend (200 OK): duplicate field `url`"},
      {{.status = 200, .body = R"({"url":42})"}, "Bad response from backend (200 OK): invalid type"},
      {{.status = 200, .body = R"({"url":"file:///usr/share/applications/x.desktop"})"},
       "Could not open browser: the sign-in address is not a web address"},
  };
  for (const Case& c : cases) {
    const std::string got = connect_error(c.reply);
    // Only the start is compared, since the end of a decoder's message is not fixed here. The
    // whole message is printed when a case fails.
    EXPECT_TRUE(got.starts_with(c.error)) << c.reply.body << " gave: " << got;
  }
  // No failing reply reached the opener, the file: address included.
  EXPECT_TRUE(browser.empty());
  // An opener that fails has its own message appended to the "Could not open browser: " prefix.
  OpenBrowser broken = [](const std::string&) -> Result<void> { return fail("no display"); };
  EXPECT_EQ(connect_error({.status = 200, .body = R"({"url":"https://a"})"}, broken), "Could not open browser: no display");
}

TEST_F(GdriveLink, StatusReplies) {
  // Missing or null data, and a missing or null drive, all mean "not connected" and are not
  // errors. In the last entry arrays replace objects and are read by position: the outer one holds
  // drive, the inner one connected and then accountEmail. That entry also shows that an email is
  // kept when connected is false.
  const std::vector<std::pair<std::string, std::string>> ok = {
      {"{}", R"({"connected":false,"email":null})"},
      {R"({"data":{}})", R"({"connected":false,"email":null})"},
      {R"({"data":{"drive":null}})", R"({"connected":false,"email":null})"},
      {R"({"data":null,"other":1})", R"({"connected":false,"email":null})"},
      {R"({"success":true,"data":{"drive":{"connected":true}}})", R"({"connected":true,"email":null})"},
      {R"({"data":{"calendar":{"connected":true},"drive":{"accountEmail":"me@example.org","connected":true}}})",
       R"({"connected":true,"email":"me@example.org"})"},
      {R"({"data":[[false,"old@example.org"]]})", R"({"connected":false,"email":"old@example.org"})"},
  };
  for (const auto& [body, want] : ok) EXPECT_EQ(status({.status = 200, .body = body}), want) << body;
  EXPECT_EQ(backend.requests().back().header("x-zembra-local"), kSecret);
  // The drive entry may be absent, but once it is there connected is required; it does not default
  // to false.
  EXPECT_TRUE(status({.status = 200, .body = R"({"data":{"drive":{"accountEmail":"x"}}})"})
                  .starts_with("Status parse error: missing field `connected`"));
  // A repeated field is refused even when both values are the same.
  EXPECT_TRUE(status({.status = 200, .body = R"({"data":{},"data":{}})"}).starts_with("Status parse error: duplicate field `data`"));
  EXPECT_TRUE(status({.status = 200, .body = "not json"}).starts_with("Status parse error: "));
  // A failure status: the body is not read, not even when it would decode.
  EXPECT_EQ(status({.status = 500, .body = R"({"data":{"drive":{"connected":true}}})"}),
            "Status endpoint error: 500 Internal Server Error");
  // A redirect status counts as a failure like any other status outside the success range.
  EXPECT_EQ(status({.status = 302, .body = ""}), "Status endpoint error: 302 Found");
}

TEST_F(GdriveLink, DisconnectSucceedsOnAnySuccessStatus) {
  for (int code : {200, 204}) {
    // One reply has a body that is not JSON and the other has none, so success can only come from
    // the status.
    backend.on("DELETE", "/api/auth/google", {.status = code, .body = code == 204 ? "" : "not read"});
    EXPECT_TRUE(gdrive_disconnect(kSecret)) << code;
  }
  backend.on("DELETE", "/api/auth/google", {.status = 404, .body = R"({"error":"x"})"});
  // Unlike connect, disconnect does not pass on the error text from the body; it reports the
  // status alone.
  EXPECT_EQ(gdrive_disconnect(kSecret).error().message, "Disconnect failed: 404 Not Found");
  const auto req = backend.requests().back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.query, "purpose=drive");
  EXPECT_EQ(req.header("x-zembra-local"), kSecret);
}

// The backend gives its revocation at Google up to 20 s: an answer that comes just before that limit is
// still waited for by the default limits, so a completed disconnect is never reported as failed. (The test
// sleeps that long; it uses no processor meanwhile.)
TEST_F(GdriveLink, DisconnectWaitsForTheBackendsAnswerUpToItsOwnRevocationLimit) {
  // The delay ends half a second before the 20 s limit. No limits are passed, so this checks the
  // defaults; lowering the default for disconnect below this delay breaks the case.
  backend.on("DELETE", "/api/auth/google", {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(19500)});
  EXPECT_TRUE(gdrive_disconnect(kSecret));
}

TEST_F(GdriveLink, TheTimeLimitCoversTheWholeReply) {
  // The reply takes 1500 ms against a limit of 200 ms, a wide enough gap that a slow machine does
  // not change the outcome.
  backend.on("GET", "/api/auth/google/status", {.status = 200, .body = "{}", .delay = std::chrono::milliseconds(1500)});
  LinkLimits limits;
  limits.status = std::chrono::milliseconds(200);
  auto r = gdrive_connection_status(kSecret, limits);
  ASSERT_FALSE(r);
  // A timeout carries the same "Backend unreachable: " prefix as a refused connection, with the
  // cause after it.
  EXPECT_TRUE(r.error().message.starts_with("Backend unreachable: timed out")) << r.error().message;
}

TEST(LegacySecretFile, IsRemovedOnceAndItsFolderStays) {
  test::TempDir dir;
  // Has to exist before the first call, because the silence of the next two calls is judged by its
  // empty record list.
  log::Capture logs;
  connector_cowork::remove_legacy_secret_file(dir.path());  // nothing there: silent
  connector_cowork::remove_legacy_secret_file({});            // unresolved folder: silent
  EXPECT_TRUE(logs.records().empty());
  const fs::path file = dir / "connector" / "local-secret";
  test::write_file(file, "old");
  connector_cowork::remove_legacy_secret_file(dir.path());
  EXPECT_FALSE(fs::exists(file));
  // Only the file goes; the folder that held it must remain.
  EXPECT_TRUE(fs::is_directory(dir / "connector"));
  // The list was empty before this call, so the single record belongs to the removal.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Info);
  EXPECT_EQ(logs.records()[0].target, "zembra_desktop::connector_cowork");
  EXPECT_EQ(logs.records()[0].message,
            "[connector] removed legacy secret file (connector now authenticates by token): " + file.string());
  // A folder where the file should be cannot be removed as a file: a warning, and nothing else happens.
  fs::create_directories(file / "inner");
  // Drops the earlier info record, so that the count of 1 below refers to the warning alone.
  logs.clear();
  connector_cowork::remove_legacy_secret_file(dir.path());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
  // Only the fixed start is checked; the reason that follows is left open.
  EXPECT_TRUE(logs.records()[0].message.starts_with("[connector] could not remove legacy secret file: "));
  // The inner folder keeps the path from being an empty directory, which a plain filesystem remove
  // would delete. Its survival also shows that nothing is removed recursively.
  EXPECT_TRUE(fs::exists(file / "inner"));
}

}  // namespace
}  // namespace zembra::connectors
