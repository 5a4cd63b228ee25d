// The Google Drive connector against loopback stand-ins for the Drive API and the backend service: the
// token cache, the sync-folder step with its folder switch, the walk's requests, retries and failures, and
// the text of a fetched file; on a real database.
#include "connectors/gdrive.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>

#include "connector_fixture.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "vault/connector_documents.h"
#include "vault/node_id.h"

namespace zembra::connector_gdrive {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubRequest;

// The tests hand this to the token cache and to resolve_sync_folder, then expect it back in the
// x-zembra-local header of the requests the backend received.
constexpr const char* kLocalSecret = "local-secret-of-this-run";
// This is compared byte for byte with the raw query, so the parameter order, the + for a space and
// the %27 for a quote all count. fmt::format puts the folder id in the braces; the page token of a
// later page is appended after pageSize.
constexpr const char* kListQuery =
    "q=%27{}%27+in+parents+and+trashed+%3D+false&fields=nextPageToken%2Cfiles%28id%2Cname%2CmimeType%2CmodifiedTime%29"
    "&pageSize=1000";

// An empty `modified` leaves the modifiedTime key out altogether, so the entry reads as one whose
// time was not given.
std::string file_json(const std::string& id, const std::string& name, const std::string& mime,
                      const std::string& modified = "") {
  nlohmann::json f{{"id", id}, {"name", name}, {"mimeType", mime}};
  if (!modified.empty()) f["modifiedTime"] = modified;
  return f.dump();
}
// `files` holds ready-made JSON objects and `next` is put between quotes without escaping, so
// neither may need it. An empty `next` leaves out nextPageToken, which marks the last page.
std::string page(const std::vector<std::string>& files, const std::string& next = "") {
  std::string out = "{\"files\":[";
  // The comma goes before each entry but the first: two files give `{"files":[A,B]}`, none gives
  // `{"files":[]}`.
  for (std::size_t i = 0; i < files.size(); ++i) out += (i ? "," : "") + files[i];
  out += "]";
  if (!next.empty()) out += ",\"nextPageToken\":\"" + next + "\"";
  return out + "}";
}
// The id is part of the name, so a log line that shows the name also shows which folder it was:
// bad'id appears as "folder bad'id".
std::string folder(const std::string& id) { return file_json(id, "folder " + id, "application/vnd.google-apps.folder"); }
// No time is given, and the name is the id plus ".txt": "ok" is indexed under the title "ok.txt".
std::string text_file(const std::string& id) { return file_json(id, id + ".txt", "text/plain"); }

// The form-encoded value of `key` in a raw query text.
std::string query_value(const std::string& query, const std::string& key) {
  std::size_t at = 0;
  // The last pair has no & after it, so `end` becomes the size and `at` then steps one past it,
  // which ends the loop: for "a=1", `end` is 3 and `at` becomes 4.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    // The = is part of the comparison, so asking for "page" matches neither pageSize nor
    // pageToken.
    if (pair.starts_with(key + "=")) {
      std::string raw = pair.substr(key.size() + 1), out;
      // Undoes the form encoding: "page+two" becomes "page two" and %27 a quote. A % with fewer
      // than two characters after it is copied as it stands; one followed by no hex digit makes
      // std::stoi throw.
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          out += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          // Two digits are skipped here and the loop's own step passes the percent sign.
          i += 2;
        } else {
          out += raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  // A missing key and an empty value look the same to the caller. The listing route relies on
  // this: a first request carries no pageToken and so finds the page stored under the empty token.
  return "";
}
// The folder a listing query asks for ("'{id}' in parents ...").
std::string listed_folder(const StubRequest& r) {
  const std::string q = query_value(r.query, "q");
  // With q as `'top' in parents and trashed = false` the second quote is at index 4, so three
  // characters from index 1 are taken: top. The text is cut at the first quote after the opening
  // one, and an absent q makes substr throw.
  return q.substr(1, q.find('\'', 1) - 1);
}

// A test fills the two servers through list(), content() and token_replies(), runs walk(), and
// then reads what was asked (drive_requests), stored (docs), announced (event_names) and logged
// (lines). The token cache lives as long as the fixture, so a second walk in one test reuses the
// first one's token unless the test resets it.
class Drive : public test::ConnectorDb {
 protected:
  void SetUp() override {
    ConnectorDb::SetUp();
    // This expiry is 100,000,000 seconds after the fixture's clock, so one token request serves a
    // whole test unless the test sets other replies.
    token_replies({{.body = R"({"access_token":"tok-1","expires_at":2000000000})"}});
    serve_listings();
  }
  // The listing route answers from `listings` by folder id and page token.
  void serve_listings() {
    // Tests that install their own handler on this route call serve_listings() again to get back
    // to the map. The handler takes `mu` because list() changes the same map.
    drive.on_call("GET", "/drive/v3/files", [this](const StubRequest& r) {
      std::lock_guard lock(mu);
      const std::string id = listed_folder(r);
      const std::string token = query_value(r.query, "pageToken");
      // The key is folder id, bar, page token: "top|" is the first page of top and "top|page two"
      // the page asked for with that token.
      auto it = listings.find(id + "|" + token);
      // A folder the test did not set up gets a 404 with its id in the body, so an unplanned
      // request is not mistaken for an empty folder.
      if (it == listings.end()) return StubReply{.status = 404, .body = "no such folder " + id};
      return it->second;
    });
  }
  void token_replies(std::vector<StubReply> replies) { backend.on_sequence("GET", "/api/google/drive/token", std::move(replies)); }
  // `page_token` is the token that asks for this page, not the one the page names as next; that
  // one is inside the reply's body. Listing the same pair again replaces the earlier reply.
  void list(const std::string& folder_id, StubReply reply, const std::string& page_token = "") {
    std::lock_guard lock(mu);
    listings[folder_id + "|" + page_token] = std::move(reply);
  }
  // The id goes into the path as given, so an exported file is set up with its suffix, as in
  // "d1/export".
  void content(const std::string& id, StubReply reply) { drive.on("GET", "/drive/v3/files/" + id, std::move(reply)); }
  // The path is compared whole, so the default returns the listing requests and leaves out the
  // downloads and exports below the same prefix.
  std::vector<StubRequest> drive_requests(const std::string& path = "/drive/v3/files") {
    std::vector<StubRequest> out;
    for (auto& r : drive.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  // The connector is fixed as g1, which is why the tests add that row before they walk. Without
  // `since` the walk is a full one; with it, files are weighed against that time.
  Result<connector_sync::WalkResult> walk(const std::string& folder_id,
                                          const std::optional<std::string>& since = std::nullopt) {
    return sync_gdrive_connector(ctx, "g1", folder_id, cache, since);
  }
  // Filtering by target keeps lines logged by other parts of the program out of the exact
  // comparisons.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.target == "zembra_desktop::connector_gdrive") out.push_back(r.message);
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
  // Gives each document as id=title:content, joined by bars. The inner query sorts by id, so the
  // text does not depend on the order of fetching: d1 comes before t1 although t1 is fetched
  // first.
  std::string docs() {
    return text("SELECT group_concat(external_id || '=' || title || ':' || content, '|') FROM "
                "(SELECT * FROM vault_documents WHERE source = 'connector:g1' ORDER BY external_id)");
  }

  test::StubServer drive;
  test::StubServer backend;
  // Members are built in the order they are declared, so both servers must stand above these two,
  // which need their addresses.
  test::ScopedEnv drive_url{"ZEMBRA_GDRIVE_API_URL", drive.url()};
  test::ScopedEnv backend_env{"BACKEND_URL", backend.url()};
  std::mutex mu;
  std::map<std::string, StubReply> listings;
  // Seconds since the epoch as the token cache sees them; a test moves the cache's clock by
  // assigning this.
  std::int64_t now = 1'900'000'000;
  // The bounds are short so that an answer held back for 5 s is given up after 400 ms of silence.
  // Fields not named here keep their defaults.
  DriveLimits limits{.backend = 2s, .drive_connect = 2s, .drive_idle = 400ms};
  // The clock reads `now` at each call, so a change takes effect at the next token request. A test
  // that needs other bounds assigns `cache.limits` before it walks.
  DriveTokenCache cache{util::Secret(kLocalSecret), limits, [this] { return now; }};
  platform::RecordingEventSink events;
  connectors::VaultIndex vault;
  // The context gets the address of `events`, so what a walk announces can be read there
  // afterwards.
  connector_sync::KindContext ctx{pool, &events, vault};
  log::Capture capture;
};

// These functions need neither a server nor a database, so the test stands outside the fixture.
TEST(DriveRules, IdsMimeTypesAndFileText) {
  // The accepted ids have 1 to 200 characters, each an ASCII letter, a digit, - or _. The pair of
  // 200 and 201 pins the upper edge, and "root" passes like any other word. An id is put between
  // quotes in a listing query, so a quote or backslash in it would change the query.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"root", true}, {"1AbC-_z9", true}, {std::string(200, 'a'), true}, {"", false}, {std::string(201, 'a'), false},
           {"a.b", false}, {"a b", false}, {"a'b", false}, {"a\\b", false}, {"\xc3\xa9t\xc3\xa9", false}})
    EXPECT_EQ(is_valid_drive_id(id), ok) << id;

  // Types are matched whole and with their case: "text/plain" passes, while "Text/plain" and
  // "text/plain; charset=utf-8" do not. text/csv is refused as a file's type although a Google
  // spreadsheet is fetched as CSV.
  for (const char* mime : {"text/plain", "text/markdown", "application/pdf", "application/vnd.ms-excel",
                           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                           "application/vnd.google-apps.document", "application/vnd.google-apps.presentation",
                           "application/vnd.google-apps.spreadsheet"})
    EXPECT_TRUE(is_supported_mime(mime)) << mime;
  for (const char* mime : {"text/csv", "application/vnd.google-apps.shortcut", "application/vnd.google-apps.folder",
                           "Text/plain", "text/plain; charset=utf-8", "image/png", ""})
    EXPECT_FALSE(is_supported_mime(mime)) << mime;

  // The PDF is read from the build directory, so the step that makes the test fixtures must have
  // run first.
  const std::string pdf = test::read_file(test::build_dir() / "test-fixtures" / "documents" / "three-pages.pdf");
  // The two strings sit on either side of the limit for plain text, which must hold more than
  // fifty letters or digits to be kept.
  const std::string fifty(50, 'x'), fifty_one(51, 'x');
  struct Case {
    const char* name;
    std::string mime, file, bytes, want;
  };
  // For text/plain and text/markdown the letters decide: 50 plus punctuation, spaces or broken
  // bytes gives the placeholder, 51 gives the text. Files of an uploaded office or PDF type go by
  // the extension of their name, so "hi" in notes.TXT is kept though it has two letters. Exported
  // Google files ignore the name: "Budget notes.txt" is read as PDF and "Sheet.xlsx" as CSV.
  const Case cases[] = {
      {"plain text, 51 alphanumerics", "text/plain", "a.txt", fifty_one + "!!", fifty_one + "!!"},
      {"plain text, 50 alphanumerics", "text/plain", "a.txt", fifty + " . , ;", "[binary file: a.txt]"},
      {"ill-formed bytes count as no letter", "text/markdown", "m.md", fifty + "\xff\xfe", "[binary file: m.md]"},
      {"upper-case extension", "application/pdf", "Report.PDF", pdf, "Page one text\n\f\nPage two text\n\f\nPage three text\n\f\n"},
      {"a name without a dot is its own extension", "application/pdf", "README", "short", "[binary file: README]"},
      {"the name's extension, lower-cased", "application/vnd.ms-excel", "notes.TXT", "hi", "hi"},
      {"exported document read as PDF", "application/vnd.google-apps.document", "Budget notes.txt", pdf,
       "Page one text\n\f\nPage two text\n\f\nPage three text\n\f\n"},
      {"exported presentation that is no PDF", "application/vnd.google-apps.presentation", "Deck.txt", "hi",
       "[binary file: Deck.txt]"},
      {"exported spreadsheet read as CSV", "application/vnd.google-apps.spreadsheet", "Sheet.xlsx", "a,b\n1,2", "a,b\n1,2"},
  };
  for (const auto& c : cases) EXPECT_EQ(drive_file_text(c.mime, c.file, c.bytes), c.want) << c.name;
}

TEST_F(Drive, TheTokenIsReusedWhileItHasMoreThanSixtySecondsLeft) {
  // An empty `cached_left` starts with no token in the cache, and an empty `stored_expiry` expects
  // none afterwards. `asked` is the number of requests the backend must have seen.
  struct Case {
    const char* name;
    std::optional<std::int64_t> cached_left;  // seconds left of a cached token
    StubReply reply;
    std::string want;                          // the token, or "ERR:" and the error text
    std::optional<std::int64_t> stored_expiry;
    std::size_t asked = 1;
  };
  const std::int64_t t = 1'900'000'000;
  // The limit is strict: 61 seconds left reuses the token, 60 fetches a new one. A missing or null
  // expiry counts as 3,000 s from now. 1700000000000 is taken as milliseconds and stored as
  // 1,700,000,000, while 99,999,999,999 is still taken as seconds. A 409 gives GDRIVE_AUTH_EXPIRED
  // whatever its body says, but an error text in a 200 reply is passed on.
  const Case cases[] = {
      {"61 s left: reused", 61, {}, "cached", t + 61, 0},
      {"60 s left: fetched", 60, {.body = R"({"access_token":"new","expires_at":1900009999})"}, "new", 1'900'009'999},
      {"no expiry: 3,000 s", std::nullopt, {.body = R"({"access_token":"new"})"}, "new", t + 3'000},
      {"null expiry: 3,000 s", std::nullopt, {.body = R"({"access_token":"new","expires_at":null})"}, "new", t + 3'000},
      {"milliseconds", std::nullopt, {.body = R"({"access_token":"new","expires_at":1700000000000})"}, "new", 1'700'000'000},
      {"seconds", std::nullopt, {.body = R"({"access_token":"new","expires_at":99999999999})"}, "new", 99'999'999'999},
      {"error only", std::nullopt, {.body = R"({"error":"Drive consent withdrawn"})"}, "ERR:Drive consent withdrawn"},
      {"neither", std::nullopt, {.body = "{}"}, "ERR:GDRIVE_AUTH_EXPIRED"},
      {"409", std::nullopt, {.status = 409, .body = R"({"error":"not linked"})"}, "ERR:GDRIVE_AUTH_EXPIRED"},
      {"500", std::nullopt, {.status = 500, .body = "{}"}, "ERR:Token endpoint error: 500 Internal Server Error"},
      {"fractional expiry", std::nullopt, {.body = R"({"access_token":"new","expires_at":1.5})"}, "ERR:Token parse error:"},
      {"duplicate key", std::nullopt, {.body = R"({"access_token":"a","access_token":"b"})"},
       "ERR:Token parse error: duplicate field `access_token`"},
      {"failure keeps the cache", 10, {.status = 502, .body = ""}, "ERR:Token endpoint error: 502 Bad Gateway", t + 10},
  };
  for (const auto& c : cases) {
    // Requests, replies and cached token are all set anew, so no case depends on the one before
    // it.
    backend.clear_requests();
    token_replies({c.reply});
    cache.cached.reset();
    if (c.cached_left) cache.cached = CachedToken{util::Secret("cached"), t + *c.cached_left};
    now = t;
    auto r = fetch_gdrive_token(cache);
    // Token and error are folded into one string so that a single `want` covers both outcomes.
    const std::string got = r ? r->expose() : "ERR:" + r.error().message;
    // Errors are compared by their beginning because the JSON parser's own words may follow; a
    // token must match exactly.
    if (c.want.starts_with("ERR:"))
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.name;
    // Both sides are optionals, so an empty cache equals an empty expectation. In the last case
    // this shows that a 502 leaves the old token, with its 10 seconds, in place.
    EXPECT_EQ(cache.cached ? std::optional(cache.cached->expires_at) : std::nullopt, c.stored_expiry) << c.name;
    EXPECT_EQ(backend.count("/api/google/drive/token"), c.asked) << c.name;
    // The header is looked at only if a request was made, since at(0) throws on an empty list.
    if (c.asked) EXPECT_EQ(backend.requests().at(0).header("x-zembra-local"), kLocalSecret) << c.name;
  }

  // A fresh token already expired is used once; the next request fetches again.
  cache.cached.reset();
  backend.clear_requests();
  token_replies({{.body = R"({"access_token":"stale","expires_at":1000})"}, {.body = R"({"access_token":"next"})"}});
  EXPECT_EQ(fetch_gdrive_token(cache)->expose(), "stale");
  EXPECT_EQ(fetch_gdrive_token(cache)->expose(), "next");
  // The second reply named no expiry and so lasts 3,000 s on a clock that stands still; this third
  // call is served from the cache, which leaves two requests for three calls.
  EXPECT_EQ(fetch_gdrive_token(cache)->expose(), "next");
  EXPECT_EQ(backend.count("/api/google/drive/token"), 2u);
  invalidate_gdrive_token(cache);
  EXPECT_FALSE(cache.cached);

  // The cache was emptied just above. With "next" still in it, the call below would succeed
  // without touching the stopped server.
  backend.stop();
  auto down = fetch_gdrive_token(cache);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("Token request failed: ")) << down.error().message;
}

TEST_F(Drive, TheSyncFolderIsTheRepliedIdWhenItIsADriveId) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // A folder that is absent, null or no valid id falls back to "root" without an error. 200
  // characters are the longest id taken over; with 201 the reply counts as unusable.
  const Case cases[] = {
      {"absent", "{}", "root"},
      {"null", R"({"folder":null})", "root"},
      {"a dot", R"({"folder":{"id":"a.b"}})", "root"},
      {"a space", R"({"folder":{"id":"a b"}})", "root"},
      {"a quote", R"({"folder":{"id":"a'b"}})", "root"},
      {"201 characters", R"({"folder":{"id":")" + std::string(201, 'f') + R"("}})", "root"},
      {"200 characters", R"({"folder":{"id":")" + std::string(200, 'f') + R"("}})", std::string(200, 'f')},
  };
  for (const auto& c : cases) {
    // Each case begins with a new row, which has the path add() gives it, //nas/docs. Even "root"
    // is therefore a change on the first call.
    add("g1", "gdrive");
    backend.on("GET", "/api/google/drive/sync-folder", {.body = c.body});
    auto r = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), limits);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->folder_id, c.want) << c.name;
    EXPECT_TRUE(r->changed) << c.name;
    EXPECT_EQ(row("g1").root_path, c.want) << c.name;
    // The same folder again: unchanged.
    r = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), limits);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed) << c.name;
    // Without this the next case would start from the folder just stored, and two cases in a row
    // that give "root" would no longer report a change.
    sql("DELETE FROM connectors");
  }
  EXPECT_EQ(backend.requests().at(0).header("x-zembra-local"), kLocalSecret);

  add("g1", "gdrive");
  // 299 is a success status, so that reply gets as far as the parser and fails there. A folder
  // object without an id is an error too, unlike a null folder, which means root.
  const std::pair<StubReply, std::string> failures[] = {
      {{.status = 500, .body = "{}"}, "Sync folder endpoint error: 500 Internal Server Error"},
      {{.status = 299, .body = "not json"}, "Sync folder parse error: "},
      {{.body = R"({"folder":{}})"}, "Sync folder parse error: missing field `id`"},
  };
  for (const auto& [reply, want] : failures) {
    backend.on("GET", "/api/google/drive/sync-folder", reply);
    auto r = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), limits);
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
  }
  // The reply is held back for 5 s while the call below allows the backend 300 ms, so the timeout
  // comes first.
  backend.on("GET", "/api/google/drive/sync-folder", {.body = "{}", .delay = 5s});
  auto slow = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), {.backend = 300ms});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().message.starts_with("Sync folder request failed: timed out")) << slow.error().message;
  // None of the failed calls touched the row: it still has the path it was added with.
  EXPECT_EQ(row("g1").root_path, "//nas/docs");
}

TEST_F(Drive, AFolderSwitchPurgesTheConnectorsDocumentsInOneTransaction) {
  // With the real index the upserts below also make rows in `documents`, so the test can count
  // both tables.
  vault = vault::connector_vault_index();
  ASSERT_TRUE(vault::get_or_create_node_id(pool));
  add("g1", "gdrive");
  // g2 is the control: its document must survive the switch of g1.
  add("g2", "gdrive");
  for (const char* c : {"g1", "g2"})
    ASSERT_TRUE(connectors::upsert_connector_document(pool, vault, {c, std::string(c) + "-file", "f.txt",
                                                                    std::string("The text of a file of ") + c}));
  set("g1", "root_path = 'old', updated_at = '2020-01-01 00:00:00', last_full_sync_at = '2024-05-01 10:20:30'");
  // A failed file of the old folder, which must be forgotten together with the old documents.
  sql("INSERT INTO connector_failed_files (connector_id, external_id) VALUES ('g1', 'g1-file')");
  // In `documents` a purged row stays and is marked is_deleted, so this counts the unmarked ones;
  // in vault_documents the row itself goes.
  const std::string live = "SELECT COUNT(*) FROM documents WHERE is_deleted = FALSE AND source_path LIKE 'connector:g1/%'";
  const std::string rows = "SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:g1'";

  // A failing statement keeps both tables as they were.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF root_path ON connectors BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  backend.on("GET", "/api/google/drive/sync-folder", {.body = R"({"folder":{"id":"new"}})"});
  // The trigger aborts the update of root_path. Whatever was deleted in the same transaction has
  // to come back with it, so both counts stay 1, and the old folder and the last full sync are
  // kept.
  auto r = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk I/O error");
  EXPECT_EQ(text(rows), "1");
  EXPECT_EQ(text(live), "1");
  EXPECT_EQ(row("g1").root_path, "old");
  EXPECT_EQ(row("g1").last_full_sync_at, "2024-05-01 10:20:30");

  sql("DROP TRIGGER refuse");
  // The failed try left "old" in the row, so the same reply counts as a switch again and this time
  // goes through.
  r = resolve_sync_folder(ctx, row("g1"), util::Secret(kLocalSecret), limits);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(text(rows), "0");
  EXPECT_EQ(text(live), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM documents WHERE is_deleted = TRUE AND source_path LIKE 'connector:g1/%'"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:g2'"), "1");
  EXPECT_EQ(row("g1").root_path, "new");
  EXPECT_NE(row("g1").updated_at, "2020-01-01 00:00:00");
  // Walked in full until a walk of the new folder completes, however the first one ends.
  EXPECT_EQ(row("g1").last_full_sync_at, std::nullopt);
  EXPECT_EQ(text("SELECT COUNT(*) FROM connector_failed_files"), "0");
  // One line for the two calls: the try that was rolled back logged no switch.
  EXPECT_EQ(lines(), std::vector<std::string>{"[gdrive] Connector g1 now syncs folder new (was old)"});
}

// The tree has two folders below top, one of them named twice, and a first listing split over two
// pages. Five of its files can be indexed; the CSV file and the shortcut are left out without a
// log line and do not count in the total.
TEST_F(Drive, TheWalkListsDepthFirstPageByPageThenFetchesEachFile) {
  add("g1", "gdrive");
  list("top", {.body = page({text_file("t1"), folder("sub1"), folder("sub2"),
                             file_json("c1", "data.csv", "text/csv"),
                             file_json("s1", "link", "application/vnd.google-apps.shortcut")},
                            "page two")});
  list("top", {.body = page({file_json("d1", "Plan", "application/vnd.google-apps.document"),
                             file_json("x1", "Sheet", "application/vnd.google-apps.spreadsheet")})},
       "page two");
  // Names sub1 a second time, and a folder whose id contains a quote.
  list("sub2", {.body = page({text_file("t2"), folder("sub1"), folder("bad'id")})});
  list("sub1", {.body = page({text_file("t3")})});
  // Long enough to have more than fifty letters; a shorter body would be stored as "[binary file:
  // ...]" and the documents below could not be told apart by their text.
  const std::string words = "These are the words of a file that has plenty of letters in it, more than fifty.";
  for (const char* id : {"t1", "t2", "t3"}) content(id, {.body = std::string(id) + ": " + words, .content_type = "text/plain"});
  // A Google document is exported, not downloaded, hence the suffix. The body is no PDF, so the
  // file is indexed with the placeholder and still counts as one of the five.
  content("d1/export", {.status = 200, .body = "not a pdf"});
  content("x1/export", {.body = "a,b\n1,2", .content_type = "text/csv"});

  ASSERT_TRUE(walk("top"));

  // Listing: the exact query of each page, in order; sub2 before sub1 (pushed last, listed next); sub1
  // listed once although two parents name it; the id with a quote never enters a query.
  auto listing = drive_requests();
  std::vector<std::string> queries;
  for (const auto& r : listing) queries.push_back(r.query);
  // The page token "page two" has a space, so this also pins how a token is encoded: page+two.
  EXPECT_EQ(queries, (std::vector<std::string>{fmt::format(kListQuery, "top"),
                                               fmt::format(kListQuery, "top") + "&pageToken=page+two",
                                               fmt::format(kListQuery, "sub2"), fmt::format(kListQuery, "sub1")}));
  for (const auto& r : drive.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-1") << r.path;
  // Four listings and five fetches share one token.
  EXPECT_EQ(backend.count("/api/google/drive/token"), 1u);

  // Fetching: downloads and exports with their parameters, in the order listed.
  std::vector<std::string> fetched;
  for (const auto& r : drive.requests())
    if (r.path != "/drive/v3/files") fetched.push_back(r.path + "?" + r.query);
  // Files come in the order their pages were listed: t1 from the first page of top, d1 and x1 from
  // the second, then t2 from sub2 and t3 from sub1.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/drive/v3/files/t1?alt=media", "/drive/v3/files/d1/export?mimeType=application%2Fpdf",
                                               "/drive/v3/files/x1/export?mimeType=text%2Fcsv",
                                               "/drive/v3/files/t2?alt=media", "/drive/v3/files/t3?alt=media"}));
  EXPECT_EQ(docs(), "d1=Plan:[binary file: Plan]|t1=t1.txt:t1: " + words + "|t2=t2.txt:t2: " + words +
                        "|t3=t3.txt:t3: " + words + "|x1=Sheet:a,b\n1,2");

  // One progress event for each indexed file, between the start and the end.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"connector-sync-start", "connector-sync-progress",
                                                     "connector-sync-progress", "connector-sync-progress",
                                                     "connector-sync-progress", "connector-sync-progress",
                                                     "connector-sync-complete"}));
  // `total` is 5 from the first event on, because the whole listing is done before the first file
  // is fetched; `indexed` runs from 1 to 5.
  auto progress = events.payloads("connector-sync-progress");
  for (std::size_t i = 0; i < progress.size(); ++i)
    EXPECT_EQ(progress[i], (nlohmann::json{{"connector_id", "g1"}, {"indexed", i + 1}, {"total", 5}}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[gdrive] Skipping sub-folder folder bad'id: its id is not a Drive id",
                                               "[gdrive] Sync complete for connector g1 — 5/5 files indexed"}));

  // With a threshold every folder is still listed in full (a folder's own time gates nothing).
  drive.clear_requests();
  ASSERT_TRUE(walk("top", "2024-05-01T10:20:30Z"));
  EXPECT_EQ(drive_requests().size(), 4u);
  // Only q is searched, since the `fields` parameter names modifiedTime in each listing request.
  // Times are compared by the walk, not by Drive.
  for (const auto& r : drive_requests()) EXPECT_EQ(query_value(r.query, "q").find("modifiedTime"), std::string::npos);
}

// Incremental walks never lose a file: what failed is fetched again whatever its time, renamed and moved
// files are found, a sub-folder older than the threshold still has its new files fetched, and the
// threshold moves to the listing's start by Drive's clock.
TEST_F(Drive, IncrementalWalksFetchWhatFailedWasRenamedMovedOrChanged) {
  add("g1", "gdrive");
  // One time lies before the threshold used below and the other after it, so a file with
  // `old_time` is fetched only for some other reason than its time.
  const std::string old_time = "2024-04-01T08:00:00.000Z", new_time = "2024-05-02T09:00:00.250Z";
  const std::string since = "2024-05-01T10:20:30Z";
  const std::string words = "Plenty of letters and words to pass the test of more than fifty letters or digits.";
  auto txt = [](const std::string& id, const std::string& name, const std::string& at) {
    return file_json(id, name, "text/plain", at);
  };
  // The Date header gives Drive's clock at the listing, from which the next threshold is worked
  // out.
  list("top", {.body = page({txt("a", "a.txt", old_time), txt("b", "b.txt", old_time), folder("old")}),
               .headers = {{"Date", "Thu, 02 May 2024 12:00:00 GMT"}}});
  list("old", {.body = page({})});
  content("a", {.body = "a: " + words});
  content("b", {.status = 500, .body = "{}"});
  // No threshold is given, so this first walk tries both files; b fails and a is stored under its
  // first name.
  auto first = walk("top");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->next_threshold);  // b failed: kept apart, the threshold moves all the same
  EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM connector_failed_files WHERE connector_id = 'g1'"), "b");

  // b readable now (its time unchanged); a renamed; a file moved into the old sub-folder; a new one there.
  content("b", {.body = "b: " + words});
  content("m", {.body = "m: " + words});
  content("n", {.body = "n: " + words});
  // a has a new name and its old time, so the name is the one thing that tells the change.
  list("top", {.body = page({txt("a", "a renamed.txt", old_time), txt("b", "b.txt", old_time), folder("old")}),
               .headers = {{"Date", "Thu, 02 May 2024 12:00:00 GMT"}}});
  // m is old but was not there before; n is newer than the threshold.
  list("old", {.body = page({txt("m", "moved.txt", old_time), txt("n", "new.txt", new_time)})});
  drive.clear_requests();
  auto second = walk("top", since);
  ASSERT_TRUE(second) << second.error().message;
  std::vector<std::string> fetched;
  for (const auto& r : drive.requests())
    if (r.path != "/drive/v3/files") fetched.push_back(r.path);
  // Each file is here for its own reason: a because its name differs from the stored title, b
  // because it is in connector_failed_files, m because it has not been indexed yet, n because 2
  // May 09:00 is after 1 May 10:20:30.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/drive/v3/files/a", "/drive/v3/files/b", "/drive/v3/files/m",
                                               "/drive/v3/files/n"}));
  EXPECT_EQ(docs(), "a=a renamed.txt:a: " + words + "|b=b.txt:b: " + words + "|m=moved.txt:m: " + words +
                        "|n=new.txt:n: " + words);
  // Once b was read, its entry among the failed files went away.
  EXPECT_EQ(text("SELECT COUNT(*) FROM connector_failed_files"), "0");
  // Drive's Date less the request's time (under a second here) and a second for the rounding.
  ASSERT_TRUE(second->next_threshold);
  // 1,714,651,200 is 2 May 2024 12:00:00 GMT, the Date header above. The two bounds allow a
  // threshold from 11:59:56 to 11:59:58.
  EXPECT_LE(*second->next_threshold, 1'714'651'200 - 2);
  EXPECT_GE(*second->next_threshold, 1'714'651'200 - 4);

  // Nothing changed since: nothing fetched. A file changed after the threshold: fetched.
  drive.clear_requests();
  ASSERT_TRUE(walk("top", "2024-05-02T11:59:58Z"));
  EXPECT_EQ(drive.requests().size(), 2u);  // the two listings
  // n now lies 0.1 s after the threshold, so fractions of a second must count for it to be
  // fetched.
  list("old", {.body = page({txt("m", "moved.txt", old_time), txt("n", "new.txt", "2024-05-02T11:59:58.100Z")})});
  drive.clear_requests();
  ASSERT_TRUE(walk("top", "2024-05-02T11:59:58Z"));
  EXPECT_EQ(drive.requests().back().path, "/drive/v3/files/n");
}

// Every listing is bounded: a page token given twice ends the walk naming it, and so do the caps on
// pages, entries and the bytes of one page.
TEST_F(Drive, AListingThatNeverEndsIsCutWithAnErrorNamingWhy) {
  add("g1", "gdrive");
  // `setup` fills the listing or replaces the route, `limits` are the bounds for that case, and
  // `want` is how the error must begin.
  struct Case {
    const char* name;
    std::function<void()> setup;
    DriveLimits limits;
    std::string want;
  };
  const Case cases[] = {
      {"a repeated page token",
       [&] {
         // The tokens run A, B, A. The repeated one is not the one used just before, so the walk
         // has to remember every token of the folder to notice it.
         list("f", {.body = page({text_file("x")}, "tok-A")});
         list("f", {.body = page({text_file("y")}, "tok-B")}, "tok-A");
         list("f", {.body = page({text_file("z")}, "tok-A")}, "tok-B");
       },
       limits, "Drive API listing of folder f repeats page token tok-A"},
      {"pages without end",
       [&] {
         // Each token contains the previous one and so is longer and new, which keeps the check
         // for repeated tokens out of play. The pages are empty, so nothing but the page count can
         // end the walk.
         drive.on_call("GET", "/drive/v3/files", [](const StubRequest& r) {
           return StubReply{.body = page({}, "next-" + std::to_string(r.query.size()) + query_value(r.query, "pageToken"))};
         });
       },
       [&] { DriveLimits l = limits; l.max_listing_pages = 5; return l; }(), "Drive API listing too long: more than 5 pages"},
      {"too many entries",
       [&] {
         // Thirty entries on one page against a cap of twenty: the count applies within a page,
         // not just between pages.
         std::vector<std::string> files;
         for (int i = 0; i < 30; ++i) files.push_back(text_file("f" + std::to_string(i)));
         list("f", {.body = page(files)});
       },
       [&] { DriveLimits l = limits; l.max_listed_entries = 20; return l; }(), "Drive API listing too long: more than 20 entries"},
      {"a page over the byte cap",
       [&] { list("f", {.body = page({file_json("big", std::string(5000, 'n'), "text/plain")})}); },
       [&] { DriveLimits l = limits; l.max_page_bytes = 4096; return l; }(), "Drive API request failed: response too large"},
      {"pages each under the byte cap, more in all than the walk keeps",
       [&] {
         // The names alone make 3,000 bytes a page, so by the fourth page they reach the 12,000
         // the walk may keep, while each page is well under its own cap. The ids contain the
         // query's size and token, so they differ from page to page.
         drive.on_call("GET", "/drive/v3/files", [](const StubRequest& r) {
           std::vector<std::string> files;
           const std::string at = std::to_string(r.query.size()) + query_value(r.query, "pageToken");
           for (int i = 0; i < 10; ++i) files.push_back(file_json("f" + at + "x" + std::to_string(i), std::string(300, 'n'), "text/plain"));
           return StubReply{.body = page(files, "n" + at)};
         });
       },
       [&] { DriveLimits l = limits; l.max_listing_bytes = 12'000; return l; }(),
       "Drive API listing too large: more than 12000 bytes of entries"},
      {"a name over the cap",
       [&] { list("f", {.body = page({text_file("ok"), file_json("long", std::string(600, 'n'), "text/plain")})}); },
       [&] { DriveLimits l = limits; l.max_name_bytes = 512; return l; }(),
       "Drive API listing of folder f has a name longer than 512 bytes"},
      {"a time over the cap",
       [&] { list("f", {.body = page({file_json("odd", "odd.txt", "text/plain", std::string(300, '9'))})}); }, limits,
       "Drive API listing of folder f has a modification time longer than 255 bytes"},
      {"a page token over the cap",
       [&] { list("f", {.body = page({text_file("x")}, std::string(5000, 't'))}); }, limits,
       "Drive API listing of folder f gave a page token longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    // Two of the cases put their own handler on the listing route; this restores the one that
    // reads the map before the next case fills it.
    serve_listings();
    {
      // The inner block releases the lock before `setup` runs. list() locks the same mutex, which
      // is not recursive, so holding it any longer would block the test for good.
      std::lock_guard lock(mu);
      listings.clear();
    }
    c.setup();
    drive.clear_requests();
    // The walk takes its bounds from the cache, so changing them here is enough.
    cache.limits = c.limits;
    auto r = walk("f");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    // Shows that the walk was cut early: the highest page cap among these cases that set one is 5,
    // and one more request is allowed.
    EXPECT_LE(drive_requests().size(), 6u) << c.name;
    // The error comes while the walk is still listing, so no file has been fetched or stored.
    EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents"), "0") << c.name;
  }
}

TEST_F(Drive, FailuresOfTheListingEndTheWalkAndThoseOfAFileOnlySkipIt) {
  add("g1", "gdrive");
  // An empty folder.
  list("empty", {.body = R"({"files":[]})"});
  ASSERT_TRUE(walk("empty"));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"connector-sync-start", "connector-sync-complete"}));
  EXPECT_EQ(lines().back(), "[gdrive] Sync complete for connector g1 — 0/0 files indexed");

  // `tokens` is the number of token requests and also the number in the last bearer token, because
  // the replies hand out tok-1 and then tok-2.
  struct Case {
    const char* name;
    std::vector<StubReply> replies;
    std::string want;  // empty: success
    std::size_t tokens;
  };
  // A 401 drops the token and the request is sent once more with a new one; a second 401 ends the
  // walk. The 403 is not repeated. The stalled reply waits 5 s against an idle limit of 400 ms.
  const Case cases[] = {
      {"401 then 200", {{.status = 401}, {.body = R"({"files":[]})"}}, "", 2},
      {"401 twice", {{.status = 401}, {.status = 401}}, "GDRIVE_AUTH_EXPIRED", 2},
      {"403", {{.status = 403, .body = "{}"}}, "Drive API error: 403 Forbidden", 1},
      {"not a listing", {{.body = R"({"items":[]})"}}, "Drive API parse error: missing field `files`", 1},
      {"stalled", {{.body = "{}", .delay = 5s}}, "Drive API request failed: timed out", 1},
  };
  for (const auto& c : cases) {
    events.clear();
    backend.clear_requests();
    drive.clear_requests();
    // Without a reset the first request would use the token of the case before, and the counts of
    // token requests would be off by one.
    cache.cached.reset();
    token_replies({{.body = R"({"access_token":"tok-1"})"}, {.body = R"({"access_token":"tok-2"})"}});
    drive.on_sequence("GET", "/drive/v3/files", c.replies);
    auto r = walk("f");
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
      // A failed walk has announced its start and nothing more; the completion event belongs to a
      // walk that got through.
      EXPECT_EQ(event_names(), std::vector<std::string>{"connector-sync-start"}) << c.name;
    }
    EXPECT_EQ(backend.count("/api/google/drive/token"), c.tokens) << c.name;
    auto sent = drive_requests();
    ASSERT_FALSE(sent.empty());
    // After a 401 this shows that the repeated request really carried the new token, tok-2, and
    // not the refused one.
    EXPECT_EQ(sent.back().header("Authorization"), "Bearer tok-" + std::to_string(c.tokens)) << c.name;
  }

  // Downloads: a 401 twice fails that file only; a stalled one too; the others are indexed.
  serve_listings();
  drive.clear_requests();
  cache.cached.reset();
  // Three of the four files fail, each in its own way, around one that is read.
  list("f", {.body = page({text_file("ok"), text_file("denied"), text_file("stalled"), text_file("big")})});
  const std::string words = "Plenty of letters and words to pass the test of more than fifty letters or digits.";
  content("ok", {.body = words});
  // Over the cap on a file read whole: skipped, not held in memory.
  ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('max_file_bytes', '4096')"));
  content("big", {.body = std::string(5000, 'b')});
  // Every request for this file is refused, so the one with a new token fails as well and the file
  // is given up.
  content("denied", {.status = 401});
  content("stalled", {.body = words, .delay = 5s});
  token_replies({{.body = R"({"access_token":"tok-1"})"}});
  events.clear();
  capture.clear();
  ASSERT_TRUE(walk("f"));
  EXPECT_EQ(docs(), "ok=ok.txt:" + words);
  auto progress = events.payloads("connector-sync-progress");
  ASSERT_EQ(progress.size(), 1u);
  // `indexed` counts the files stored and `total` all four listed. A file that fails sends no
  // progress event, so there is just one.
  EXPECT_EQ(progress[0], (nlohmann::json{{"connector_id", "g1"}, {"indexed", 1}, {"total", 4}}));
  auto l = lines();
  // Three failures in the order listed, and the closing line.
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "[gdrive] Failed to index file denied.txt (denied): GDRIVE_AUTH_EXPIRED");
  EXPECT_TRUE(l[1].starts_with("[gdrive] Failed to index file stalled.txt (stalled): Drive API request failed: timed out")) << l[1];
  EXPECT_EQ(l[2], "[gdrive] Failed to index file big.txt (big): Drive API request failed: response too large: more than 4096 bytes");
  EXPECT_EQ(l[3], "[gdrive] Sync complete for connector g1 — 1/4 files indexed");
  // The token is in no log line and no event.
  for (const auto& rec : capture.records()) EXPECT_EQ(rec.message.find("tok-"), std::string::npos) << rec.message;
  for (const auto& e : events.events()) EXPECT_EQ(e.payload.dump().find("tok-"), std::string::npos);
}

// The run as set-up wires it: the backend as this program's own answers while Drive is not linked
// (sync folder null, token 409) ends the connector FAILED with no retry.
TEST_F(Drive, ARunWithoutALinkedDriveEndsFailed) {
  add("g1", "gdrive");
  backend.on("GET", "/api/google/drive/sync-folder", {.body = R"({"folder":null})"});
  token_replies({{.status = 409, .body = R"({"error":"Google Drive is not connected in this version of ZEMBRA."})"}});
  // The run is put together from built_in_kinds, so the fixture's own token cache plays no part;
  // the requests reach the test servers through the two environment variables.
  auto env = std::make_shared<connector_sync::SyncEnv>();
  env->pool = pool;
  env->events = &events;
  env->kinds = connector_sync::built_in_kinds(util::Secret(kLocalSecret));
  EXPECT_EQ(test::run_task(connector_sync::run_connector_sync(env, row("g1"))), "FAILED");
  const auto r = row("g1");
  EXPECT_EQ(r.sync_status, records::ConnectorSyncStatus::Failed);
  // The stored error is the fixed code for a 409, not the sentence in the reply's body.
  EXPECT_EQ(r.last_sync_error, "GDRIVE_AUTH_EXPIRED");
  EXPECT_EQ(r.next_retry_at, std::nullopt);
  // The folder step had already succeeded, with null read as "root", so its result stays in the
  // row although the token then failed.
  EXPECT_EQ(r.root_path, "root");
  EXPECT_EQ(backend.requests().at(0).header("x-zembra-local"), kLocalSecret);
}

// The listing of the report, with the program's own caps: pages of about 15 MB (under the page cap), each
// of 1,000 names of 15,000 characters. The first page ends the walk naming the cap; nothing was kept.
TEST_F(Drive, AListingOfHugeNamesEndsAtItsFirstPage) {
  add("g1", "gdrive");
  std::vector<std::string> files;
  for (int i = 0; i < 1000; ++i) files.push_back(file_json("f" + std::to_string(i), std::string(15'000, 'n'), "text/plain"));
  const std::string body = page(files, "more");
  // Both checks are on the test's own data. The page has to stay below 16 MiB (16,777,216 bytes),
  // or the cap on a page's bytes would end the walk first and the name cap would go untested.
  ASSERT_GT(body.size(), 15'000'000u);
  ASSERT_LT(body.size(), 16u << 20);
  drive.on("GET", "/drive/v3/files", {.body = body});
  // New limits with only two times set: all caps are the defaults, and the fixture's idle limit of
  // 400 ms is gone too.
  cache.limits = DriveLimits{.backend = 2s, .drive_connect = 2s};
  auto r = walk("f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Drive API listing of folder f has a name longer than 4096 bytes");
  // The page names a next one, "more", yet it is not asked for.
  EXPECT_EQ(drive_requests().size(), 1u);
}

// Within every per-page cap, with the program's own caps: pages of 1,000 names of 4,000 characters, each
// with a new page token. The walk ends once it holds 64 MiB of entries, naming the cap.
TEST_F(Drive, AListingWithinThePageCapsEndsAtItsTotalCap) {
  add("g1", "gdrive");
  drive.on_call("GET", "/drive/v3/files", [](const StubRequest& r) {
    // The text holds the previous token and so grows with each page, which makes every token and
    // every id new.
    const std::string at = std::to_string(r.query.size()) + "p" + query_value(r.query, "pageToken");
    std::vector<std::string> files;
    // 4,000 bytes stay under the default name cap of 4,096, so the total is what ends this walk.
    for (int i = 0; i < 1000; ++i) files.push_back(file_json("f" + std::to_string(i) + "x" + at, std::string(4000, 'n'), "text/plain"));
    return StubReply{.body = page(files, "n" + at)};
  });
  cache.limits = DriveLimits{.backend = 2s, .drive_connect = 2s};
  auto r = walk("f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Drive API listing too large: more than 67108864 bytes of entries");
  // A page has 4,000,000 bytes of names, and 67,108,864 / 4,000,000 is about 16.8. The range of 15
  // to 20 pages leaves room for what else is counted for an entry.
  const std::size_t pages = drive_requests().size();
  EXPECT_GE(pages, 15u);
  EXPECT_LE(pages, 20u);
}

// A file id is checked before it goes into a request path: ".." would ask for /drive/v3/?alt=media with
// the token. Such a file is skipped with a warning and never requested.
TEST_F(Drive, AFileIdOutsideTheIdAlphabetIsNeverRequested) {
  add("g1", "gdrive");
  const std::string words = "Plenty of letters and words to pass the test of more than fifty letters or digits.";
  // Three ids that would change the path: the parent directory, a slash, and the parent directory
  // in percent encoding. The percent sign is itself outside the alphabet, so nothing has to be
  // decoded to refuse it.
  list("f", {.body = page({file_json("..", "up.txt", "text/plain"), file_json("a/b", "slash.txt", "text/plain"),
                           file_json("%2e%2e", "encoded.txt", "text/plain"), text_file("ok")})});
  content("ok", {.body = words});
  ASSERT_TRUE(walk("f"));
  std::vector<std::string> paths;
  for (const auto& r : drive.requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/drive/v3/files", "/drive/v3/files/ok"}));
  EXPECT_EQ(docs(), "ok=ok.txt:" + words);
  // The skipped files are not part of the total, so the last line says 1/1 and not 1/4.
  EXPECT_EQ(lines(), (std::vector<std::string>{"[gdrive] Skipping file up.txt: its id is not a Drive id",
                                               "[gdrive] Skipping file slash.txt: its id is not a Drive id",
                                               "[gdrive] Skipping file encoded.txt: its id is not a Drive id",
                                               "[gdrive] Sync complete for connector g1 — 1/1 files indexed"}));
}

// Each Drive request has a deadline and a minimum rate: a listing page that trickles a byte now and then,
// or one that streams on past the deadline, ends the walk with a text saying so; a download doing the
// same fails only its file.
TEST_F(Drive, AStalledOrEndlessAnswerEndsWithinTheRequestsLimits) {
  add("g1", "gdrive");
  // Under 200 bytes/s over a window of 300 ms is too slow, and no request may take longer than 1
  // s.
  cache.limits.drive_min_rate = 200;
  cache.limits.drive_rate_window = 300ms;
  cache.limits.drive_deadline = 1000ms;
  cache.limits.drive_idle = 5s;  // a byte comes often enough: only the rate or the deadline can end it
  // One byte each 100 ms is about 10 bytes/s, far below the minimum, and the whole answer would
  // take 10 s.
  const StubReply trickle{.chunks = std::vector<std::string>(100, " "), .chunk_delay = 100ms};
  // 2,000 bytes each 20 ms is about 100,000 bytes/s, so the rate is met; the answer lasts about 4
  // s, so the deadline of 1 s is what ends it.
  const StubReply endless{.chunks = std::vector<std::string>(200, std::string(2000, ' ')), .chunk_delay = 20ms};
  struct Case {
    const char* name;
    StubReply reply;
    std::string want;
  };
  const Case cases[] = {
      {"a trickle", trickle, "Drive API request failed: timed out: less than 200 bytes/s for 300 ms"},
      {"past the deadline", endless, "Drive API request failed: timed out"},
  };
  for (const auto& c : cases) {
    drive.on("GET", "/drive/v3/files", c.reply);
    const auto started = std::chrono::steady_clock::now();
    auto r = walk("f");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
    // Shorter than either answer in full (about 10 s and 4 s), so passing means the request was
    // cut and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms) << c.name;
  }

  serve_listings();
  list("f", {.body = page({text_file("slow"), text_file("long"), text_file("ok")})});
  const std::string words = "Plenty of letters and words to pass the test of more than fifty letters or digits.";
  content("slow", trickle);
  content("long", endless);
  content("ok", {.body = words});
  capture.clear();
  ASSERT_TRUE(walk("f"));
  EXPECT_EQ(docs(), "ok=ok.txt:" + words);
  auto l = lines();
  // Two failed files and the closing line; the third file is still fetched after two requests that
  // ran into their limits.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "[gdrive] Failed to index file slow.txt (slow): Drive API request failed: timed out: less than 200 bytes/s for 300 ms");
  EXPECT_TRUE(l[1].starts_with("[gdrive] Failed to index file long.txt (long): Drive API request failed: timed out")) << l[1];
}

// Through the run and the command: a Drive host that stalls the listing ends the run with its text (a
// transient error, retried later), the connector is no longer syncing, and "sync now" runs it again. Two
// files that fail every time are kept apart: the threshold moves all the same, and the next run fetches
// those two and no unchanged file.
TEST_F(Drive, AStalledHostEndsTheRunAndFailedFilesAloneAreFetchedAgain) {
  add("g1", "gdrive");
  backend.on("GET", "/api/google/drive/sync-folder", {.body = R"({"folder":{"id":"top"}})"});
  auto env = std::make_shared<connector_sync::SyncEnv>();
  env->pool = pool;
  env->events = &events;
  env->kinds = connector_sync::built_in_kinds(util::Secret(kLocalSecret));
  DriveLimits short_limits = limits;
  short_limits.drive_min_rate = 200;
  short_limits.drive_rate_window = 300ms;
  short_limits.drive_idle = 5s;
  // The run makes its token cache through this factory, so replacing it is how the short limits
  // get in. They are captured by value, and no clock is passed, so the cache uses its default one.
  env->kinds.new_drive_token_cache = [short_limits] {
    return std::make_shared<DriveTokenCache>(util::Secret(kLocalSecret), short_limits);
  };
  auto sync_now = [&] { return test::run_task(connector_sync::connector_sync_now(env, "g1")); };

  drive.on("GET", "/drive/v3/files", {.chunks = std::vector<std::string>(100, " "), .chunk_delay = 100ms});
  auto stalled = sync_now();
  ASSERT_TRUE(stalled);
  // A timeout leaves the run INCOMPLETE, whereas an unlinked Drive ends it FAILED.
  EXPECT_EQ(*stalled, "INCOMPLETE");
  EXPECT_EQ(row("g1").sync_status, records::ConnectorSyncStatus::Incomplete);
  EXPECT_EQ(row("g1").last_sync_error, "Drive API request failed: timed out: less than 200 bytes/s for 300 ms");

  // The host answers again: "sync now" runs. Two files fail; the threshold moves to the listing's start.
  serve_listings();
  const std::string old_time = "2024-04-01T08:00:00.000Z";
  const std::string words = "Plenty of letters and words to pass the test of more than fifty letters or digits.";
  std::vector<std::string> files;
  // All five files carry the same old time, so in the second run the time gives no reason to fetch
  // any of them.
  for (const char* id : {"a", "bad1", "b", "bad2", "c"}) files.push_back(file_json(id, std::string(id) + ".txt", "text/plain", old_time));
  list("top", {.body = page(files), .headers = {{"Date", "Thu, 02 May 2024 12:00:00 GMT"}}});
  for (const char* id : {"a", "b", "c"}) content(id, {.body = std::string(id) + ": " + words});
  // The two bad files fail differently, one with a status and one by its rate, and both must end
  // up in connector_failed_files.
  content("bad1", {.status = 500, .body = "{}"});
  content("bad2", {.chunks = std::vector<std::string>(100, " "), .chunk_delay = 100ms});
  auto first = sync_now();
  ASSERT_TRUE(first) << first.error().message;
  // Files that fail on their own do not keep a run from being COMPLETE.
  EXPECT_EQ(*first, "COMPLETE");
  // Two seconds before the Date header of 12:00:00: one for the time the request took, one for the
  // rounding.
  EXPECT_EQ(row("g1").last_full_sync_at, "2024-05-02 11:59:58");
  EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM (SELECT external_id FROM connector_failed_files "
                 "WHERE connector_id = 'g1' ORDER BY external_id)"),
            "bad1,bad2");

  // The same two bad files: only they are asked for again.
  drive.clear_requests();
  auto second = sync_now();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "COMPLETE");
  std::vector<std::string> fetched;
  for (const auto& r : drive.requests())
    if (r.path != "/drive/v3/files") fetched.push_back(r.path);
  // a, b and c are indexed, older than the threshold and under the same names, so they are passed
  // over; the failed two are asked for whatever their time.
  EXPECT_EQ(fetched, (std::vector<std::string>{"/drive/v3/files/bad1", "/drive/v3/files/bad2"}));
  // Failing again leaves one entry for each file: two rows after two runs, not four.
  EXPECT_EQ(text("SELECT COUNT(*) FROM connector_failed_files WHERE connector_id = 'g1'"), "2");
  EXPECT_EQ(text("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:g1'"), "3");
}

}  // namespace
}  // namespace zembra::connector_gdrive
