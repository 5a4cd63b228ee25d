// The connector commands through the real headless program and its bridge, and the start-up recovery of a
// connector left SYNCING, seen across a restart on the same home folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/netns.h"
#include "support/program_database.h"
#include "support/smbd_server.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Starts the real program, calls the connector commands through its bridge and checks replies,
// events, search results and database rows. The NAS and Drive tests follow one path: set up the
// source, start the program, connect the event stream, create the connector, sync it, then wait
// for embedding and search. The stream has to be connected before the connector exists, since the
// start-up recovery may begin a run at once. Where a test opens the program's database itself, the
// program is not running. Logs, and in the first test replies too, are searched for secrets such
// as this password.
const std::string kPassword = "hunter2-bridge-secret";

// Joins the text of all the files under `home` whose names start with "zembra.log", whatever
// follows that, so that a search covers each of them. With the error code in place of exceptions,
// a folder that cannot be read ends the walk, and the text found so far is returned.
std::string program_log(const fs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("zembra.log")) out += test::read_file(it->path());
  return out;
}

// credentials_json is a string that itself holds JSON, hence the inner dump(); an object in its
// place would be a different argument type.
json nas(const std::string& id) {
  return {{"params",
           {{"id", id},
            {"connector_type", "nas_smb"},
            {"display_name", "Office share"},
            {"credentials_json", json{{"host", "127.0.0.1"}, {"share", "docs"}, {"username", "me"}, {"password", kPassword}}.dump()},
            {"root_path", "//nas/docs"}}}};
}

// connector_sync_now's word. The start-up recovery may take up a connector made just after the start
// (ALREADY_SYNCING): then that run is awaited and the status it ended with is the word.
std::string sync_now(test::BridgeClient& b, const std::string& id) {
  // A refusal for any other reason is not waited for; its text is returned and shows up in the
  // caller's comparison.
  auto [status, word] = b.call("connector_sync_now", {{"id", id}});
  if (status == 400 && word.dump().find("ALREADY_SYNCING") != std::string::npos) {
    json row;
    // The outcome of the wait is not checked here: after 60 seconds the status last seen is
    // returned, and the caller's comparison fails with it.
    test::eventually([&] {
      row = b.ok("connector_get", {{"id", id}});
      return row["sync_status"] != "PENDING" && row["sync_status"] != "SYNCING";
    }, std::chrono::seconds(60));
    return row["sync_status"].get<std::string>();
  }
  // A reply that is not a string is returned as JSON text, so that a failed comparison shows what
  // came.
  return word.is_string() ? word.get<std::string>() : word.dump();
}

// Waits for connector `id`'s sync to complete on `stream` (the events travel on their own stream: the
// reply can come first), then checks its events: a start, a progress for each of three files, the end.
void expect_sync_events(test::EventStream& stream, const std::string& id) {
  using namespace std::chrono_literals;
  // An ASSERT here leaves only this helper, so the callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  ASSERT_TRUE(stream.wait_for([&](const test::EventStream::Event& e) {
    return e.name == "connector-sync-complete" && e.data["connector_id"] == id;
  }, 30s));
  std::vector<std::string> names;
  std::vector<json> progress;
  for (const auto& e : stream.events()) {
    // The name is tested first because other events need not have a connector_id. Events of other
    // connectors are passed over too.
    if (!e.name.starts_with("connector-sync") || e.data["connector_id"] != id) continue;
    names.push_back(e.name);
    if (e.name == "connector-sync-progress") progress.push_back(e.data);
  }
  // The whole sequence is compared, so a second run of the same connector, or a progress event
  // after the end, would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"connector-sync-start", "connector-sync-progress", "connector-sync-progress",
                                             "connector-sync-progress", "connector-sync-complete"}));
  for (std::size_t i = 0; i < progress.size(); ++i) {
    // Counted from 1: the three events say 1, 2 and 3 of 3, each after a file has been dealt with.
    EXPECT_EQ(progress[i]["indexed"], i + 1);
    EXPECT_EQ(progress[i]["total"], 3);
  }
}

// Waits until `tasks` tasks have completed (the synced files embedded), then searches for `planted`: the
// best hit is the file named, at its connector source path.
void expect_embedded_and_found(test::BridgeClient& b, std::size_t tasks, const std::string& planted,
                               const std::string& filename, const std::string& source_path) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(test::eventually([&] {
    auto [s, done] = b.call("task_list", {{"statusFilter", "COMPLETED"}});
    // The count must match exactly, so an extra task also keeps the wait from succeeding. On
    // failure the list of all tasks is printed, with those that are not completed.
    return s == 200 && done.size() == tasks;
  }, 180s, 200ms)) << b.call("task_list").second.dump();
  // The search can answer only as well as the documents have been embedded, which is why the tasks
  // are awaited first.
  auto [status, answer] = b.call("vault_search", {{"query", planted}}, 60s);
  ASSERT_EQ(status, 200) << answer;
  const auto hits = answer["hits"];
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["filename"], filename);
  EXPECT_EQ(hits[0]["source_path"], source_path);
}

TEST(ConnectorsThroughTheBridge, RegistryCommandsSyncNowAndRecoveryAfterARestart) {
  // Declared outside the blocks so that both programs use the same home folder and it outlives
  // them.
  test::TempDir home;
  // c0 waits from before the start: the start-up recovery runs it (a connector made while the program
  // runs may be picked up by that task too, so the counts below use c0).
  {
    test::ProgramDatabase files(home.path());
    auto pool = files.open();
    // Inserted without credentials, which decides how each run of c0 ends. The pool is closed
    // before the program opens the same database.
    ASSERT_TRUE(pool.execute("INSERT INTO connectors (id, connector_type, display_name, root_path) "
                             "VALUES ('c0', 'nas_smb', 'Archive', '//nas/archive')"));
    pool.close();
  }
  {
    test::Program p({.home = home.path(), .env = {{"ZEMBRA_SMB_PORT", "1"}}});  // no SMB server there
    test::BridgeClient b(p, std::chrono::seconds(30));
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    json c0;
    ASSERT_TRUE(test::eventually(
        [&] {
          c0 = b.ok("connector_get", {{"id", "c0"}});
          // A count of 1 tells that the start-up run is over and has failed once; the counts
          // further down build on it.
          return c0.is_object() && c0["retry_count"] == 1;
        },
        std::chrono::seconds(30)))
        << c0.dump();
    // The run stops at the missing credentials, before the port could matter.
    EXPECT_EQ(c0["last_sync_error"], "INVALID_CREDENTIALS: no NAS credentials stored");

    auto [status, created] = b.send("connector_create", nas("c1"));
    ASSERT_EQ(status, 200) << created;
    std::vector<std::string> keys;
    // Parsed with ordered_json to keep the order of the reply's text; plain json sorts the keys
    // and would hide a changed order.
    const auto reply = nlohmann::ordered_json::parse(created);
    for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "connector_type", "display_name", "credentials_json", "root_path",
                                              "sync_status", "last_full_sync_at", "last_sync_error", "retry_count",
                                              "next_retry_at", "created_at", "updated_at"}));
    EXPECT_EQ(reply["sync_status"], "PENDING");
    // The password goes back to the UI masked, even in the reply to the command that supplied it.
    EXPECT_EQ(json::parse(reply["credentials_json"].get<std::string>())["password"], "********");

    // Type names are compared with their case: "gdrive" is accepted in the Drive test, "GDRIVE" is
    // not.
    EXPECT_EQ(b.refused("connector_create", {{"params", {{"id", "x"}, {"connector_type", "GDRIVE"},
                                                         {"display_name", "d"}, {"root_path", "root"}}}}),
              "Unknown connector_type: GDRIVE");
    // The database's own uniqueness rule refuses the second c1, and its message reaches the caller
    // as it is.
    EXPECT_EQ(b.refused("connector_create", nas("c1")), "UNIQUE constraint failed: connectors.id");
    // An unknown id is answered with null, not with an error.
    EXPECT_EQ(b.ok("connector_get", {{"id", "ghost"}}), nullptr);
    EXPECT_EQ(b.ok("connector_get", {{"id", "c1"}})["display_name"], "Office share");
    // c0 and c1: neither of the two refused creations left a row.
    EXPECT_EQ(b.ok("connector_list").size(), 2u);
    // Although c0 has failed, its next try still lies ahead, so it is not yet due.
    EXPECT_EQ(b.ok("connector_list_due_retry"), json::array());
    // The reply repeats the id it was given. It does not create a connector: the sync of the same
    // id below still finds none.
    EXPECT_EQ(b.send("connector_reset", {{"id", "ghost"}}).second, R"({"id":"ghost","sync_status":"PENDING"})");

    // The NAS kind is not built yet: the run fails transiently and says so.
    EXPECT_EQ(b.refused("connector_sync_now", {{"id", "ghost"}}), "Connector ghost not found");
    // Without an id the call is refused as a bad request.
    EXPECT_EQ(b.call("connector_sync_now").first, 400);
    // A run that fails transiently is still a successful call: the word of the reply carries the
    // outcome. Asking by hand also runs a connector whose next try is not due.
    EXPECT_EQ(b.ok("connector_sync_now", {{"id", "c0"}}), "INCOMPLETE");
    const json after = b.ok("connector_get", {{"id", "c0"}});
    EXPECT_EQ(after["sync_status"], "INCOMPLETE");
    EXPECT_EQ(after["last_sync_error"], "INVALID_CREDENTIALS: no NAS credentials stored");
    // One from the start-up run and one from the run just asked for.
    EXPECT_EQ(after["retry_count"], 2);
    EXPECT_EQ(b.ok("connector_list_due_retry"), json::array());  // due in five minutes

    // The listings are searched as raw text, so the password would be found in whatever field it
    // stood.
    for (const char* command : {"connector_list", "connector_list_due_retry"})
      EXPECT_EQ(b.send(command).second.find(kPassword), std::string::npos) << command;
    EXPECT_EQ(b.ok("connector_sync_now", {{"id", "c1"}}).is_string(), true);  // the run's word, whoever ran first
    EXPECT_EQ(b.send("connector_get", {{"id", "c1"}}).second.find(kPassword), std::string::npos);

    ASSERT_TRUE(b.ok("connector_create", nas("gone")).is_object());
    // The reply tells whether a row was removed, so deleting a second time gives false and no
    // error.
    EXPECT_EQ(b.ok("connector_delete", {{"id", "gone"}}), true);
    EXPECT_EQ(b.ok("connector_delete", {{"id", "gone"}}), false);
  }
  // Read after the first program's block has closed, so its last log lines are covered too.
  EXPECT_EQ(program_log(home.path()).find(kPassword), std::string::npos);

  // Between the runs, the row as a crash would leave it.
  {
    test::ProgramDatabase files(home.path());
    auto pool = files.open();
    // Only the status is changed; the retry count stays at 2 from the first program.
    ASSERT_TRUE(pool.execute("UPDATE connectors SET sync_status = 'SYNCING' WHERE id = 'c0'"));
    pool.close();
  }
  test::Program again({.home = home.path(), .env = {{"ZEMBRA_SMB_PORT", "1"}}});
  test::BridgeClient b(again, std::chrono::seconds(30));
  ASSERT_FALSE(b.base.empty());
  json row;
  // Repaired (one retry more), then run at once (one more, ending INCOMPLETE again).
  ASSERT_TRUE(test::eventually(
      [&] {
        row = b.ok("connector_get", {{"id", "c0"}});
        // From 2, the repair makes 3 and the run that follows makes 4. Waiting for 4 means that
        // both have happened.
        return row.is_object() && row["retry_count"] == 4;
      },
      std::chrono::seconds(30)))
      << row.dump();
  EXPECT_EQ(row["sync_status"], "INCOMPLETE");
  EXPECT_EQ(row["last_sync_error"], "INVALID_CREDENTIALS: no NAS credentials stored");
  std::string log;
  // The log is polled on its own, because its line need not be on disk when the row can already be
  // read.
  EXPECT_TRUE(test::eventually(
      [&] {
        log = program_log(home.path());
        return log.find("Transient error for c0 (retry 3") != std::string::npos;
      },
      std::chrono::seconds(10)));
  const auto recovered = log.find("[connector_sync] Recovering stale SYNCING connector c0 on startup");
  // The line names the count the run began with, 3, while the row ends at 4. The first program's
  // runs began at 0 and 1, so its log lines in the same home cannot match.
  const auto ran = log.find("[connector_sync] Transient error for c0 (retry 3 → +3600s): INVALID_CREDENTIALS");
  EXPECT_NE(recovered, std::string::npos);
  EXPECT_NE(ran, std::string::npos);
  // Recovery has to come first: a run taken up before the repair would find the row still marked
  // SYNCING.
  EXPECT_LT(recovered, ran);
}

// A Drive connector through the program, against stand-ins for the backend service and the Drive API:
// synced with its events, its documents embedded and found by search, and a second sync adds nothing.
TEST(ConnectorsThroughTheBridge, ADriveFolderIsSyncedEmbeddedAndFound) {
  using namespace std::chrono_literals;
  test::StubServer backend, drive;
  backend.on("GET", "/api/google/drive/sync-folder", {.body = R"({"folder":{"id":"F1"}})"});
  backend.on("GET", "/api/google/drive/token", {.body = R"({"access_token":"e2e-drive-token"})"});
  const std::string planted = "The ferry timetable lists a crossing to the lighthouse island at noon.";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a1", "Groceries for the weekend: apples, bread, cheese, coffee and some oranges from the market."},
      {"b2", planted + " The harbour master posts the schedule in the morning."},
      {"c3", "Minutes of the budget review: the committee moved the meeting to Thursday afternoon."}};
  std::string listing = R"({"files":[)";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The modification time is fixed, so the second sync gets the same listing and has no reason
    // to fetch a file again.
    listing += (i ? "," : "") + json{{"id", files[i].first}, {"name", files[i].first + ".txt"}, {"mimeType", "text/plain"},
                                     {"modifiedTime", "2020-01-01T00:00:00.000Z"}}.dump();
    drive.on("GET", "/drive/v3/files/" + files[i].first, {.body = files[i].second, .content_type = "text/plain"});
  }
  // Set after the loop, when the listing holds all the files; the bracket closes the array only
  // here.
  drive.on("GET", "/drive/v3/files", {.body = listing + "]}"});

  // The two model server addresses point to ports that were just free, so a server running on the
  // test machine is not used by accident.
  test::Program p({.env = {{"BACKEND_URL", backend.url()},
                           {"ZEMBRA_GDRIVE_API_URL", drive.url()},
                           {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())},
                           {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}});
  test::BridgeClient b(p, 60s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  test::EventStream stream(b.base, b.token);
  ASSERT_TRUE(stream.wait_connected(30s));
  ASSERT_TRUE(b.ok("connector_create", {{"params", {{"id", "gd"}, {"connector_type", "gdrive"}, {"display_name", "Drive"},
                                                    {"credentials_json", nullptr}, {"root_path", ""}}}})
                  .is_object());
  // The status word can arrive before the events do, so they are awaited separately on the next
  // line.
  EXPECT_EQ(sync_now(b, "gd"), "COMPLETE");
  ASSERT_NO_FATAL_FAILURE(expect_sync_events(stream, "gd"));
  const json row = b.ok("connector_get", {{"id", "gd"}});
  EXPECT_EQ(row["sync_status"], "COMPLETE");
  // Created with an empty root path; the sync has filled in the folder id that the backend gave.
  EXPECT_EQ(row["root_path"], "F1");
  EXPECT_TRUE(row["last_full_sync_at"].is_string()) << row.dump();
  // The token comes from the backend stub, and both listings and downloads must carry it.
  for (const auto& r : drive.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer e2e-drive-token") << r.path;

  ASSERT_NO_FATAL_FAILURE(expect_embedded_and_found(b, files.size(), planted, "b2.txt", "connector:gd/b2"));

  // Nothing changed: no document and no task more, and no file fetched again.
  drive.clear_requests();
  EXPECT_EQ(sync_now(b, "gd"), "COMPLETE");
  EXPECT_EQ(b.call("task_list").second.size(), files.size());
  // The listing is asked for again, but a path with a file id after it would mean a download.
  for (const auto& r : drive.requests()) EXPECT_EQ(r.path, "/drive/v3/files");
  // Stopped before the test opens the database file that the program has been using.
  p.child->stop(10s);
  test::ProgramDatabase database(p.home);
  db::DbPool pool = database.open();
  // The same three files are counted in both tables, found by the connector's source in one and by
  // the path prefix in the other.
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:gd'"))->as_int(), 3);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM documents WHERE source_path LIKE 'connector:gd/%'"))->as_int(), 3);
  pool.close();
  EXPECT_EQ(program_log(p.home).find("e2e-drive-token"), std::string::npos);
}

// A NAS share on a real smbd through the program: synced with its events, embedded, found by search; a
// second sync with nothing changed adds nothing.
TEST(ConnectorsThroughTheBridge, ANasShareIsSyncedEmbeddedAndFound) {
  using namespace std::chrono_literals;
  test::SmbdServer smbd;
  const std::string planted = "The orchard ledger records forty crates of quinces picked on Tuesday.";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"minutes.md", "# Minutes\n\nThe committee moved the budget review to Thursday afternoon."},
      {"projects/ledger.txt", planted + " The cellar keeps them until the market opens."},
      {"projects/plan.txt", "Plan the delivery routes for the spring season and order new crates."}};
  for (const auto& [rel, text] : files) {
    test::write_file(smbd.share_dir() / rel, text);
    // The others' read bit lets a server that reads as a different user open the files.
    fs::permissions(smbd.share_dir() / rel, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
  // A folder needs the execute bit as well to be entered; without it the two files under
  // "projects" could not be reached.
  fs::permissions(smbd.share_dir() / "projects", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  test::Program p({.env = {{"ZEMBRA_SMB_PORT", std::to_string(smbd.port())},
                           {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())},
                           {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}});
  test::BridgeClient b(p, 60s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  test::EventStream stream(b.base, b.token);
  ASSERT_TRUE(stream.wait_connected(30s));
  // The values come from the running server, so share, user and password match what it accepts.
  const json creds{{"host", "127.0.0.1"}, {"share", smbd.share()}, {"username", smbd.user()}, {"password", smbd.password()}};
  ASSERT_TRUE(b.ok("connector_create", {{"params", {{"id", "nas1"}, {"connector_type", "nas_smb"}, {"display_name", "Share"},
                                                    {"credentials_json", creds.dump()}, {"root_path", "//nas"}}}})
                  .is_object());
  EXPECT_EQ(sync_now(b, "nas1"), "COMPLETE");
  ASSERT_NO_FATAL_FAILURE(expect_sync_events(stream, "nas1"));
  const json row = b.ok("connector_get", {{"id", "nas1"}});
  EXPECT_EQ(row["sync_status"], "COMPLETE");
  EXPECT_TRUE(row["last_full_sync_at"].is_string()) << row.dump();
  // The source path keeps the folder inside the share, while the file name is its last part alone.
  ASSERT_NO_FATAL_FAILURE(expect_embedded_and_found(b, files.size(), planted, "ledger.txt", "connector:nas1/projects/ledger.txt"));

  EXPECT_EQ(sync_now(b, "nas1"), "COMPLETE");
  // The task count has not grown, so the second sync queued no file for embedding again.
  EXPECT_EQ(b.call("task_list").second.size(), files.size());
  p.child->stop(10s);
  test::ProgramDatabase database(p.home);
  db::DbPool pool = database.open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM vault_documents WHERE source = 'connector:nas1'"))->as_int(), 3);
  pool.close();
  EXPECT_EQ(program_log(p.home).find(smbd.password()), std::string::npos);
}

// Two devices of one organisation: a Drive connector's documents, pulled on A, are found by search on A
// and, once replicated, on B; deleting the connector takes them out of search on both.
TEST(ConnectorsThroughTheBridge, ADeletedConnectorLeavesSearchOnBothDevices) {
  using namespace std::chrono_literals;
  // Each device needs an address of its own, so the test runs again inside a private network
  // namespace with both addresses, and this outer call ends with that result.
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  const std::string org = "5d0c9a1e-2b3f-4c5d-8e7f-6a5b4c3d2e1f";
  test::StubServer backend("127.0.0.2"), drive("127.0.0.2");
  backend.on("GET", "/api/google/drive/sync-folder", {.body = R"({"folder":{"id":"F1"}})"});
  backend.on("GET", "/api/google/drive/token", {.body = R"({"access_token":"two-device-token"})"});
  const std::string planted = "The lighthouse keeper logs the fog signal at every change of the tide.";
  drive.on("GET", "/drive/v3/files",
           {.body = json{{"files", json::array({json{{"id", "k1"}, {"name", "keeper.txt"}, {"mimeType", "text/plain"}}})}}.dump()});
  drive.on("GET", "/drive/v3/files/k1", {.body = planted + " The harbour office keeps the book.", .content_type = "text/plain"});

  // Called once for each device, so each gets its own model server ports, while backend and Drive
  // stubs are shared. The short requery interval keeps the wait for replication small.
  auto device = [&](const std::string& address) {
    return test::ProgramOptions{.env = {{"ZEMBRA_SYNC_ADDR", address},
                                        {"ZEMBRA_SYNC_REQUERY_SECS", "2"},
                                        {"BACKEND_URL", backend.url()},
                                        {"ZEMBRA_GDRIVE_API_URL", drive.url()},
                                        {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())},
                                        {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}};
  };
  test::Program a(device("127.0.0.2")), b(device("127.0.0.3"));
  test::BridgeClient ca(a, 30s), cb(b, 30s);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";
  // Both devices get the same organisation id before the PIN is set and the identity unlocked;
  // with different ids they would not belong together.
  for (test::BridgeClient* c : {&ca, &cb}) {
    ASSERT_EQ(c->ok("config_set", {{"key", "org_id"}, {"value", org}}), true);
    ASSERT_EQ(c->call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
    ASSERT_EQ(c->call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  }
  // The connector's hits for the planted text on one device (search there embeds the query itself).
  auto pulled_hits = [&](test::BridgeClient& c) {
    auto [status, answer] = c.call("vault_search", {{"query", planted}}, 60s);
    std::size_t n = 0;
    // A search that is not answered with 200 counts as no hit, so a poll waiting for hits goes on
    // instead of failing.
    if (status == 200)
      for (const auto& h : answer["hits"])
        if (h.value("source_path", "") == "connector:gd/k1") ++n;
    return n;
  };
  ASSERT_TRUE(ca.ok("connector_create", {{"params", {{"id", "gd"}, {"connector_type", "gdrive"}, {"display_name", "Drive"},
                                                     {"credentials_json", nullptr}, {"root_path", ""}}}})
                  .is_object());
  EXPECT_EQ(sync_now(ca, "gd"), "COMPLETE");
  // A is awaited before B, so that a failure tells whether embedding on A or the way to B is at
  // fault.
  ASSERT_TRUE(test::eventually([&] { return pulled_hits(ca) > 0; }, 120s, 500ms)) << "not found on A";
  ASSERT_TRUE(test::eventually([&] { return pulled_hits(cb) > 0; }, 120s, 500ms)) << "not found on B";

  EXPECT_EQ(ca.ok("connector_delete", {{"id", "gd"}}), true);
  // Checked once, without polling: on the device where the connector was deleted, its documents
  // must be out of search when the reply comes. B learns of it through replication and is given
  // time.
  EXPECT_EQ(pulled_hits(ca), 0u);
  EXPECT_TRUE(test::eventually([&] { return pulled_hits(cb) == 0; }, 120s, 500ms)) << "still found on B";
}

}  // namespace
}  // namespace zembra
