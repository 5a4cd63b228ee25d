// The offline queue on a real encrypted database, replayed to a loopback stand-in master.
#include "offline_queue/offline_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "records/record.h"
#include "support/channel_peer.h"
#include "support/program_env.h"
#include "support/run_task.h"
#include "support/stub_server.h"

namespace zembra::offline_queue {
namespace {

// Stubs are registered and counted under this constant, while ReplayUrlAndBody spells the path
// out, so a changed route fails there directly and not only as an unanswered request.
constexpr const char* kQueueReplay = "/api/v1/sync/replay";
// The channel front and the default access must share this id. When they differ, a flush ends with
// "did not prove the organisation key", as the peer test shows on purpose.
constexpr const char* kQueueOrg = "5b0e0c1e-7d1a-4a8e-9f3e-2c1d0e9f8a7b";

// The organisation's access with 127.0.0.1 as its one known peer.
MasterAccess loopback_peer_access(const char* org = kQueueOrg) {
  // The lambda keeps the bare pointer, not a copy of the text, so `org` has to outlive the access.
  // The callers pass string literals or the constant above, which do.
  return {.credentials = [org] { return network::channel::credentials_for(org); },
          .is_peer = [](const std::string& address) { return address == "127.0.0.1"; }};
}

// A flush in these tests runs from the database through front_ to master_, so what master_ records
// is what got past the channel's key check. GoogleTest builds a new fixture object for each test,
// so queue rows and request counts start fresh.
class OfflineQueueTest : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }

  std::int64_t count() { return pool_.query_value("SELECT COUNT(*) FROM offline_queue")->value().as_int(); }
  // MIN over an empty table is NULL, not a number, so this needs at least one queued row.
  std::int64_t min_id() { return pool_.query_value("SELECT MIN(id) FROM offline_queue")->value().as_int(); }
  // `n` rows queued directly, op type config_write.
  void fill(int n) {
    // The recursive query counts from 1 up to n, so fill(3) adds 'op 1' to 'op 3'. The seed row is
    // unconditional: n = 0 would still add one row. Going round enqueue() lets a test pass the
    // cap.
    ASSERT_TRUE(pool_.execute(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?1) "
        "INSERT INTO offline_queue (op_type, operation) SELECT 'config_write', 'op ' || i FROM s",
        {n}));
  }
  // This bypasses enqueue() to fix the timestamp and the starting retry count. The highest id is
  // the new row's only while nothing else inserts at the same time.
  std::int64_t add(const std::string& type, const std::string& op, int retries = 0) {
    // A function that returns a value can't use ASSERT_TRUE, which expands to a plain return, so a
    // failed insert is recorded and the helper goes on.
    EXPECT_TRUE(pool_.execute("INSERT INTO offline_queue (op_type, operation, created_at, retry_count) "
                              "VALUES (?1, ?2, '2025-01-02 03:04:05', ?3)",
                              {type, op, retries}));
    return pool_.query_value("SELECT MAX(id) FROM offline_queue")->value().as_int();
  }
  std::int64_t retries(std::int64_t id) {
    // The row has to exist still, or there is no value to unwrap. Ask only for rows that a flush
    // has kept.
    return pool_.query_value("SELECT retry_count FROM offline_queue WHERE id = ?1", {id})->value().as_int();
  }

  db::DbPool pool_;
  test::StubServer master_;                           // the master's HTTP service
  // Its initialiser reads master_.port(), so master_ must stay declared above it.
  test::ChannelFront front_{master_.port(), kQueueOrg};    // ... behind the organisation's channel
  MasterAccess access_ = loopback_peer_access();
};

TEST_F(OfflineQueueTest, OpTypesMatchExactly) {
  for (const char* good : {"vault_index", "config_write", "overlay_change", "chat_write"}) {
    auto r = enqueue(pool_, good, "{}");
    ASSERT_TRUE(r) << good << ": " << r.error().message;
    // Reading the newest row back shows that the type is stored exactly as given.
    EXPECT_EQ(pool_.query_value("SELECT op_type FROM offline_queue WHERE id = (SELECT MAX(id) FROM offline_queue)")
                  ->value()
                  .as_text(),
              good);
  }
  // Each entry is off by one trait: a capital, a trailing space, full upper case, no text at all,
  // a hyphen for the underscore. None is trimmed or folded into a good type.
  for (const char* bad : {"Vault_index", "vault_index ", "CHAT_WRITE", "", "vault-index"}) {
    auto r = enqueue(pool_, bad, "{}");
    ASSERT_FALSE(r) << bad;
    // The message repeats the input unchanged, so the trailing space survives in it and the empty
    // type leaves nothing after the colon.
    EXPECT_EQ(r.error().message, std::string("Unknown op_type: ") + bad);
  }
  EXPECT_EQ(count(), 4) << "refused types write nothing";
}

TEST_F(OfflineQueueTest, CapEvictsTheOldestAndReportsAComputedDepth) {
  EXPECT_EQ(records::to_json(enqueue(pool_, "chat_write", "x").value()), R"({"evicted":false,"depth":1})");
  // Emptying the table makes the sums below start at zero: 499 filled rows and one enqueue make
  // exactly 500.
  ASSERT_TRUE(pool_.execute("DELETE FROM offline_queue"));

  fill(499);
  // Reaching the cap is not passing it, so the 500th row evicts nothing.
  EXPECT_EQ(enqueue(pool_, "chat_write", "500th").value(), (OfflineEnqueueResult{false, 500}));
  EXPECT_EQ(count(), 500);

  // Taken before the next enqueue, because that call removes this very row.
  const std::int64_t oldest = min_id();
  EXPECT_EQ(records::to_json(enqueue(pool_, "chat_write", "501st").value()), R"({"evicted":true,"depth":500})");
  EXPECT_EQ(count(), 500);
  // The filled ids are consecutive, so losing only the lowest one moves the minimum up by one.
  EXPECT_EQ(min_id(), oldest + 1) << "exactly the lowest id went";
  EXPECT_EQ(pool_.query_value("SELECT operation FROM offline_queue ORDER BY id DESC LIMIT 1")->value().as_text(), "501st");

  // Over the cap already (rows put there by other means): one row goes per enqueue, the depth says 500.
  fill(3);
  // The table holds 503 rows here. The enqueue adds one and evicts one, which leaves 503, yet the
  // reported depth stops at 500: it is not a recount.
  EXPECT_EQ(enqueue(pool_, "vault_index", "y").value(), (OfflineEnqueueResult{true, 500}));
  EXPECT_EQ(count(), 503);
}

TEST_F(OfflineQueueTest, EnqueuesAtTheSameTimeNeverPassTheCap) {
  // 495 rows leave room for five of the twelve calls, so the other seven must each evict one row.
  fill(495);
  // The futures are kept because one returned by std::async waits in its destructor. Dropping each
  // at once would run the calls one after another and test no overlap.
  std::vector<std::future<Result<OfflineEnqueueResult>>> running;
  for (int i = 0; i < 12; ++i)
    running.push_back(std::async(std::launch::async, [this, i] { return enqueue(pool_, "chat_write", std::to_string(i)); }));
  int evicted = 0;
  for (auto& f : running) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    // Which call gets which depth depends on the interleaving, so only the upper bound holds for a
    // single result. The exact figures are checked on the totals below.
    EXPECT_LE(r->depth, 500);
    evicted += r->evicted ? 1 : 0;
  }
  EXPECT_EQ(count(), 500);
  EXPECT_EQ(evicted, 7);
}

TEST_F(OfflineQueueTest, StatusOfAnEmptyAndAFilledQueue) {
  // With no rows the oldest entry is a JSON null, not an empty string or a missing key.
  EXPECT_EQ(records::to_json(status(pool_).value()), R"({"depth":0,"cap":500,"oldest_entry":null})");
  add("chat_write", "a");
  ASSERT_TRUE(pool_.execute("INSERT INTO offline_queue (op_type, operation, created_at) VALUES ('chat_write', 'b', "
                            "'2000-01-01 00:00:00')"));
  // The oldest entry is the lowest id's, not the earliest text.
  EXPECT_EQ(records::to_json(status(pool_).value()),
            R"({"depth":2,"cap":500,"oldest_entry":"2025-01-02 03:04:05"})");
  // This row goes through enqueue() because add() sets its own timestamp, and the check below is
  // about the one filled in for a real entry.
  ASSERT_TRUE(enqueue(pool_, "chat_write", "c"));
  const auto created = pool_.query_value("SELECT created_at FROM offline_queue ORDER BY id DESC LIMIT 1")->value().as_text();
  // Nineteen characters fit "YYYY-MM-DD HH:MM:SS": ten for the date, one space and eight for the
  // time, with no fraction or zone suffix.
  EXPECT_EQ(created.size(), 19u) << "the database's UTC text: " << created;
}

TEST_F(OfflineQueueTest, ReplayUrlAndBody) {
  EXPECT_EQ(replay_url("http://10.0.0.5:3002"), "http://10.0.0.5:3002/api/v1/sync/replay");
  // All the trailing slashes go, not just one, so the joined path has no empty segments.
  EXPECT_EQ(replay_url("http://10.0.0.5:3002///"), "http://10.0.0.5:3002/api/v1/sync/replay");
  // A base path in the master's URL is kept and the route is appended to it.
  EXPECT_EQ(replay_url("http://h/base/"), "http://h/base/api/v1/sync/replay");
  // The operation travels as an escaped JSON string, not as a nested object, so text that is no
  // JSON can be sent too. The retry count, 2 here, stays out of the body.
  EXPECT_EQ(replay_body({7, "chat_write", R"({"a":1})", "2025-01-02 03:04:05", 2}),
            R"({"created_at":"2025-01-02 03:04:05","id":7,"op_type":"chat_write","operation":"{\"a\":1}"})");
}

TEST_F(OfflineQueueTest, MasterUrlOfTheCommand) {
  const auto none = [] { return std::optional<std::string>{}; };
  const auto found = [] { return std::optional<std::string>{"http://10.0.0.9:3002"}; };
  // `want` holds either the URL or the error text, so one loop can check both outcomes. An absent
  // and an empty URL both fall back to discovery, a null discovery function counts as finding
  // nothing, and a given URL wins even when discovery has an answer.
  struct Case {
    std::optional<std::string> given;
    std::function<std::optional<std::string>()> discovered;
    Result<std::string> want;
  } cases[] = {
      {std::nullopt, none, fail(std::string(kNoMasterKnown))},
      {"", none, fail(std::string(kNoMasterKnown))},
      {"", nullptr, fail(std::string(kNoMasterKnown))},
      {"", found, "http://10.0.0.9:3002"},
      {std::nullopt, found, "http://10.0.0.9:3002"},
      {"http://given:1", found, "http://given:1"},
  };
  for (const auto& c : cases) {
    auto got = choose_master_url(c.given, c.discovered);
    // This must stop the test on a mismatch, since the lines below read the value or the error
    // from both sides.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.given.value_or("(absent)");
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().message, c.want.error().message);
  }
  // The table compares the error with the constant itself and would accept any wording, so the
  // text is pinned here.
  EXPECT_EQ(std::string(kNoMasterKnown), "NO_MASTER_KNOWN: no master node discovered via mDNS and no URL supplied");
}

TEST_F(OfflineQueueTest, ReplaysInIdOrderAndDeletesOn2xx) {
  // A 204 carries no body, so the status alone has to be enough for the row to be deleted.
  master_.on("POST", kQueueReplay, {.status = 204});
  const auto a = add("vault_index", R"({"doc":1})");
  // The queue doesn't parse operations: broken JSON is stored, sent and deleted like any other
  // text.
  const auto b = add("chat_write", "not json {");
  log::Capture logs;
  // The extra slashes take the URL trimming through a real request as well.
  auto report = flush_queue(pool_, front_.url() + "///", access_);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(records::to_json(*report), R"({"replayed":2,"failed":0,"discarded":0})");
  EXPECT_EQ(count(), 0);
  auto reqs = master_.requests();
  // The bodies are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, kQueueReplay);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  }
  // Requests are kept in arrival order, so finding the lower id first proves the replay order.
  EXPECT_EQ(reqs[0].body, R"({"created_at":"2025-01-02 03:04:05","id":)" + std::to_string(a) +
                              R"(,"op_type":"vault_index","operation":"{\"doc\":1}"})");
  EXPECT_EQ(reqs[1].body, R"({"created_at":"2025-01-02 03:04:05","id":)" + std::to_string(b) +
                              R"(,"op_type":"chat_write","operation":"not json {"})");
  EXPECT_TRUE(logs.contains("[offline_queue] Flush complete — replayed=2, failed=0, discarded=0"));
}

TEST_F(OfflineQueueTest, FailuresRaiseTheRetryCount) {
  struct Case {
    const char* what;
    test::StubReply reply;
  } cases[] = {
      {"404", {.status = 404}},
      {"500", {.status = 500}},
  };
  for (const auto& c : cases) {
    // A failed row stays queued, so without this the next case would replay the previous one's row
    // too and report two failures.
    ASSERT_TRUE(pool_.execute("DELETE FROM offline_queue"));
    master_.on("POST", kQueueReplay, c.reply);
    // Starting at 1 makes the failure an increment to 2, still short of the 3 at which a row is
    // discarded.
    const auto id = add("config_write", "{}", 1);
    auto report = flush_queue(pool_, front_.url(), access_, {.request_timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(report) << c.what << ": " << report.error().message;
    // The report's fields are, in order, replayed, failed and discarded.
    EXPECT_EQ(*report, (OfflineFlushReport{0, 1, 0})) << c.what;
    EXPECT_EQ(retries(id), 2) << c.what;
  }
}

// The queue goes only to a known peer that proves the organisation's key: any other master gets nothing
// and no row changes, whoever named it (discovery, the heartbeat or a URL from the UI). Only the master's
// own answer counts against a row: a closed port, a host that takes the connection and says nothing, or a
// master that answers too late is no attempt, however often it is tried.
TEST_F(OfflineQueueTest, OnlyAnAuthenticatedPeerMasterReceivesTheQueue) {
  // The master would accept whatever reached it, so a leaked request would show both as a deleted
  // row and in the count at the end.
  master_.on("POST", kQueueReplay, {.status = 204});
  // This front leads to the same master behind another key, so a refusal can come only from the
  // key check.
  test::ChannelFront stranger(master_.port(), "another-organisation");
  test::StubServer slow_service;
  // The reply takes 2000 ms against a request limit of 300 ms. It has its own stub, so requests
  // that do reach this service stay out of master_'s count.
  slow_service.on("POST", kQueueReplay, {.status = 200, .delay = std::chrono::milliseconds(2000)});
  test::ChannelFront slow(slow_service.port(), kQueueOrg);
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes connections to a listening
  // socket although nothing here accepts them, so the client connects and then hears nothing.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // takes connections, never speaks
  const std::string closed = test::kClosedLoopbackUrl;
  struct Case {
    const char* what;
    std::string url;
    MasterAccess access;
    // A part of the expected message, looked up with find(), so the text around it may vary.
    std::string error;
  };
  const Case cases[] = {
      {"a URL that is no URL", "not a url", access_, std::string(kNotAPeer)},
      {"a host that is no known peer", "http://127.0.0.9:" + std::to_string(front_.port()), access_,
       std::string(kNotAPeer)},
      {"no known peers", front_.url(), {.credentials = access_.credentials, .is_peer = nullptr}, std::string(kNotAPeer)},
      {"a master of another organisation", stranger.url(), access_, "did not prove the organisation key"},
      {"a master speaking plain HTTP", master_.url(), access_, "did not prove the organisation key"},
      {"this device without the key", front_.url(), loopback_peer_access("another-organisation"),
       "did not prove the organisation key"},
      {"a closed port at a peer's address", closed, access_, "master 127.0.0.1 not reached, nothing replayed: connect"},
      {"a silent host at a peer's address", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
       access_, "did not prove the organisation key"},
      {"a master that answers after the limit", slow.url(), access_, "master 127.0.0.1 not reached, nothing replayed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(pool_.execute("DELETE FROM offline_queue"));
    const auto id = add("config_write", "{}");
    // At two retries one counted failure would bring this row to 3 and the next round would
    // discard it.
    add("chat_write", "{}", 2);
    // Four rounds are enough to expose a wrongly counted attempt: the row that starts at 0 would
    // reach 3 after three rounds and be discarded in the fourth.
    for (int round = 0; round < 4; ++round) {
      auto report = flush_queue(pool_, c.url, c.access, {.request_timeout = std::chrono::milliseconds(300)});
      ASSERT_FALSE(report) << round;
      EXPECT_NE(report.error().message.find(c.error), std::string::npos) << report.error().message;
    }
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(retries(id), 0);
    // The two rows were inserted back to back, so the second has the next id.
    EXPECT_EQ(retries(id + 1), 2);
  }
  // One count covers the stranger, the plain HTTP and the ordinary front cases, since all of them
  // end at master_.
  EXPECT_EQ(master_.count(kQueueReplay), 0u);
}

// A master that refuses slowly holds the flush (and its process-wide lock) only until the flush's
// deadline; a reply whose head passes the cap is no answer, not a long read.
TEST_F(OfflineQueueTest, ASlowOrWordyMasterIsBounded) {
  // At 150 ms a refusal, four rows are done by 600 ms and a fifth can start before the 700 ms
  // deadline, hence at most five failures below. The lower bound of two allows for a slow machine.
  master_.on("POST", kQueueReplay, {.status = 503, .delay = std::chrono::milliseconds(150)});
  for (int i = 0; i < 10; ++i) add("chat_write", std::to_string(i));
  log::Capture logs;
  const auto start = std::chrono::steady_clock::now();
  // The request limit is longer than the deadline, so it can't be what ends this flush.
  auto report = flush_queue(pool_, front_.url(), access_,
                            {.request_timeout = std::chrono::milliseconds(1000), .deadline = std::chrono::milliseconds(700)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(report) << report.error().message;
  // Ten refusals in a row would take at least 1500 ms, so a shorter run shows that the flush
  // stopped early.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_GE(report->failed, 2u);
  EXPECT_LE(report->failed, 5u);
  EXPECT_EQ(count(), 10) << "rows past the deadline wait, untouched, for the next flush";
  EXPECT_TRUE(logs.contains("entries left for the next flush"));

  ASSERT_TRUE(pool_.execute("DELETE FROM offline_queue"));
  // The padding value alone is 65536 bytes. The status is 200 so that a reply wrongly taken as an
  // answer would delete the row.
  master_.on("POST", kQueueReplay, {.status = 200, .headers = {{"X-Padding", std::string(64 * 1024, 'p')}}});
  const auto id = add("chat_write", "x");
  auto wordy = flush_queue(pool_, front_.url(), access_);
  ASSERT_FALSE(wordy);
  EXPECT_NE(wordy.error().message.find("reply head too large"), std::string::npos) << wordy.error().message;
  EXPECT_EQ(retries(id), 0);
}

TEST_F(OfflineQueueTest, ThirdFailureThenDiscardWithoutARequest) {
  master_.on("POST", kQueueReplay, {.status = 503});
  // Two failures are already counted, so the next one brings the row to 3. It is kept at that
  // point and discarded only when the following flush meets it.
  const auto id = add("overlay_change", "{}", 2);
  EXPECT_EQ(flush_queue(pool_, front_.url(), access_).value(), (OfflineFlushReport{0, 1, 0}));
  EXPECT_EQ(retries(id), 3);
  EXPECT_EQ(master_.count(kQueueReplay), 1u);

  // The master would now accept the row, so only its retry count can be the reason for the
  // discard.
  master_.on("POST", kQueueReplay, {.status = 200});
  log::Capture logs;
  EXPECT_EQ(flush_queue(pool_, front_.url(), access_).value(), (OfflineFlushReport{0, 0, 1}));
  EXPECT_EQ(count(), 0);
  // The stub's requests were not cleared, so the 1 is still the one from the first flush.
  EXPECT_EQ(master_.count(kQueueReplay), 1u) << "nothing sent for a discarded row";
  EXPECT_TRUE(logs.contains(fmt::format("[offline_queue] Discarding entry {} (op_type=overlay_change, retries=3)", id)));
  EXPECT_TRUE(logs.contains("[offline_queue] Flush complete — replayed=0, failed=0, discarded=1"));
}

TEST_F(OfflineQueueTest, EmptyQueueSendsNothingAndStillLogs) {
  log::Capture logs;
  // An empty queue is a success with an all-zero report, not an error.
  EXPECT_EQ(flush_queue(pool_, front_.url(), access_).value(), (OfflineFlushReport{}));
  EXPECT_TRUE(master_.requests().empty());
  EXPECT_TRUE(logs.contains("[offline_queue] Flush complete — replayed=0, failed=0, discarded=0"));
}

TEST_F(OfflineQueueTest, OverlappingFlushesReplayEachRowOnce) {
  // Four rows at 80 ms keep one flush busy for about 320 ms, long enough for the other to start
  // meanwhile.
  master_.on("POST", kQueueReplay, {.status = 200, .delay = std::chrono::milliseconds(80)});
  for (int i = 0; i < 4; ++i) add("chat_write", std::to_string(i));
  auto first = std::async(std::launch::async, [this] { return flush_queue(pool_, front_.url(), access_); });
  auto second = std::async(std::launch::async, [this] { return flush_queue(pool_, front_.url(), access_); });
  const auto r1 = first.get().value(), r2 = second.get().value();
  // Either flush may get the rows, so only the sums are fixed.
  EXPECT_EQ(r1.replayed + r2.replayed, 4u);
  EXPECT_EQ(r1.failed + r2.failed, 0u);
  // The multiset keeps repeats and so counts requests, while the set below drops them. Each body
  // holds its row's id, so two equal bodies would mean one row sent twice.
  std::multiset<std::string> bodies;
  for (const auto& r : master_.requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), 4u);
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), 4u) << "no row sent twice";

  // While a flush runs, the one that gives way starts nothing.
  for (int i = 0; i < 2; ++i) add("chat_write", std::to_string(i));
  // Without this, the wait below would be satisfied by a request of the earlier flushes.
  master_.clear_requests();
  auto running = std::async(std::launch::async, [this] { return flush_queue(pool_, front_.url(), access_); });
  // A request at the master proves that the flush is under way, which starting the thread alone
  // does not.
  ASSERT_TRUE(master_.wait_for(kQueueReplay, std::chrono::seconds(5)));
  // Giving way yields no value at all, which a caller can tell from the zero report of an empty
  // queue.
  EXPECT_FALSE(flush_queue_unless_running(pool_, front_.url(), access_).has_value());
  EXPECT_EQ(running.get().value().replayed, 2u);
  EXPECT_EQ(master_.count(kQueueReplay), 2u);
}

TEST_F(OfflineQueueTest, AwaitedFlushRunsOffTheBlockingPool) {
  master_.on("POST", kQueueReplay, {.status = 201});
  add("chat_write", "x");
  auto out = test::run_task(flush_queue_async(pool_, front_.url(), access_));
  // The outer layer says whether the task finished, the inner one whether the flush succeeded.
  // Both are checked before the double dereference.
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, (OfflineFlushReport{1, 0, 0}));
}

}  // namespace
}  // namespace zembra::offline_queue
