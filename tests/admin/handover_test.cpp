// The master handover against loopback stand-ins put straight into the service map, each behind the
// organisation's channel as a peer serves it: the pull, its failures (which change nothing), a peer that
// cannot prove the key, the insert rules, the promotion and the two events. Cases that end
// in a promotion need a real mDNS daemon and run in a private network namespace.
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "admin/handover.h"
#include "admin_fixture.h"
#include "platform/log.h"
#include "support/netns.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "tcp_sync/frame.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A handover can change three things: the journal table, discovery_->is_master and the events
// sent. After each call the tests check those three, so a failed handover can be told from a
// half-done one.
class Handover : public test::AdminTest {
 protected:
  // The operation gets the fixture's own pool, service map and event sink, and run_task runs it to
  // its end before returning. The default limits are 5 s for a status and 30 s for a journal;
  // tests that wait for a timeout pass shorter ones.
  Result<std::string> hand_over(const std::string& id, admin::PeerRequests with = requests()) {
    auto op = admin::admin_initiate_master_handover({pool_, discovery_, &events_, with}, id);
    return test::run_task(std::move(op));
  }
  // The stored journal in insertion order, one "id|table|row|op|payload-or-NULL|synced|created_at" a row.
  std::vector<std::string> stored() {
    // Rows come back by rowid, so the order in which the handover inserted them can be checked.
    // coalesce turns a null payload into the text NULL, which makes it visible in the joined line.
    auto rows = pool_.query(
        "SELECT id, table_name, row_id, operation, coalesce(payload, 'NULL'), synced, created_at FROM sync_journal "
        "ORDER BY rowid");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    // When the query failed, the expectation above has recorded it and the loop runs over an empty
    // list instead of reading a result that is not there.
    for (const auto& r : rows ? *rows : std::vector<db::Row>{}) {
      std::string line;
      // The bar is left out only while the line is still empty, which works because the first
      // column, the id, is not empty in these tests.
      for (const auto& v : r) line += (line.empty() ? "" : "|") + v.as_text();
      out.push_back(line);
    }
    return out;
  }
  // Compares the whole recording, so a missing, extra or swapped event fails. Each id stands for
  // two events, AUTHORITY_UPDATE first and then node-role-changed; four ids therefore mean eight
  // events.
  void expect_events_for(const std::vector<std::string>& ids) {
    std::vector<std::string> got;
    for (const auto& e : events_.events()) {
      EXPECT_TRUE(e.to_all) << e.name;
      got.push_back(e.name + " " + e.payload.dump());
    }
    std::vector<std::string> want;
    for (const auto& id : ids) {
      want.push_back(R"(AUTHORITY_UPDATE {"new_master":"self","source_id":")" + id + R"("})");
      want.push_back(R"(node-role-changed {"role":"master"})");
    }
    EXPECT_EQ(got, want);
  }
  // Nothing clears this between calls: a test that hands over several times sees the events of all
  // its calls in one list.
  platform::RecordingEventSink events_;
};

// A stand-in for a node's sync port (behind the channel), which speaks length-prefixed frames: it reads one
// frame (the real reader refuses the HTTP request line as a frame too large) and closes the connection.
class FramedStandIn {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor is already
  // listening when the constructor ends, so a client may connect before the thread gets to its
  // first accept.
  FramedStandIn() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FramedStandIn() {
    // serve() loops for as long as accepting works, so run() would not return by itself. It has to
    // be stopped before the join, and the thread has to be gone before the members it uses are
    // destroyed.
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string last_error() {
    // error_ is written on the io thread and read on the test's thread.
    std::lock_guard lock(mu_);
    return error_;
  }

 private:
  // Serves one connection at a time; the socket is local to the loop body, so it closes at the end
  // of each round.
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto frame = co_await tcp_sync::read_frame(socket);
      // Locked only after the last co_await of the round, so the mutex is not held while the
      // coroutine is suspended. Locals go in reverse order, so error_ is set before the socket
      // closes, and a test whose request failed on that close finds the text.
      std::lock_guard lock(mu_);
      error_ = frame ? "read a frame" : frame.error().message;
    }
  }
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::string error_;
};

// No daemon is started here, so a journal accepted by mistake would end in MASTER_REGISTER_FAILED
// and also leave the role alone. The check of the message is what tells the two apart.
TEST_F(Handover, PullFailuresInsertNothingPromoteNothingAndSendNothing) {
  test::StubServer peer;
  FramedStandIn framed;
  auto& peer_at = front(peer);
  auto& framed_at = front(framed.port());
  // An array filled with blanks is valid JSON, so only its size can get it refused: with the two
  // brackets it is two bytes past the limit.
  const std::string big_body = "[" + std::string(admin::kPeerBodyLimit, ' ') + "]";
  struct Case {
    const char* what;
    std::optional<test::StubReply> reply;  // none: the framed stand-in
    std::string error;                     // exact, or a prefix when it ends in "…"
  };
  // The 404 and 599 replies carry a valid empty array, so the status alone must fail them. The
  // number id comes after a good entry: with no row stored afterwards, the whole body must have
  // been parsed before the first insert.
  const std::vector<Case> cases = {
      {"404", test::StubReply{.status = 404, .body = "[]"}, "JOURNAL_FETCH_ERROR: HTTP 404 Not Found"},
      {"599", test::StubReply{.status = 599, .body = "[]"}, "JOURNAL_FETCH_ERROR: HTTP 599 <unknown status code>"},
      {"text after the array", test::StubReply{.body = R"([] [])"}, "JOURNAL_PARSE_ERROR: trailing characters…"},
      {"not an array", test::StubReply{.body = R"({"id":"a"})"}, "JOURNAL_PARSE_ERROR: invalid type: map…"},
      {"a number id",
       test::StubReply{.body = R"([{"id":"ok","table_name":"t","row_id":"1","operation":"INSERT","created_at":"c"},
                                   {"id":7,"table_name":"t","row_id":"1","operation":"INSERT","created_at":"c"}])"},
       "JOURNAL_PARSE_ERROR: invalid type: integer `7`…"},
      {"a repeated id",
       test::StubReply{.body = R"([{"id":"a","id":"b","table_name":"t","row_id":"1","operation":"I","created_at":"c"}])"},
       "JOURNAL_PARSE_ERROR: duplicate field `id`…"},
      {"missing: the first in the record's order",
       test::StubReply{.body = R"([{"created_at":"c","operation":"I","row_id":"1"}])"},
       "JOURNAL_PARSE_ERROR: missing field `id`…"},
      {"missing created_at after payload",
       test::StubReply{.body = R"([{"id":"a","table_name":"t","row_id":"1","operation":"I","payload":null}])"},
       "JOURNAL_PARSE_ERROR: missing field `created_at`…"},
      {"a body past the frame limit", test::StubReply{.body = big_body},
       "JOURNAL_PARSE_ERROR: body exceeds 67108864 bytes"},
      {"a node's framed sync port", std::nullopt, "JOURNAL_FETCH_FAILED: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The scope ends before add_service is called, which locks the same mutex.
      std::lock_guard lock(discovery_->services->mu);
      discovery_->services->map.clear();
    }
    if (c.reply) {
      peer.on("GET", "/api/v1/sync/journal", *c.reply);
      add_service("peer._zembra._tcp.local.", "replica", {"127.0.0.1"}, peer_at.port());
    } else {
      add_service("peer._zembra._tcp.local.", "replica", {"127.0.0.1"}, framed_at.port());
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = hand_over("peer._zembra._tcp.local.");
    // Well under the 30 s journal limit, so a case that failed only by running into that limit
    // would show here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r);
    // The ellipsis takes several bytes in UTF-8, so its own size is cut off, not one character.
    // "JOURNAL_FETCH_FAILED: …" is compared as the prefix "JOURNAL_FETCH_FAILED: ".
    if (c.error.ends_with("…"))
      EXPECT_THAT(r.error().message, StartsWith(c.error.substr(0, c.error.size() - std::string("…").size())));
    else
      EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(journal_rows(), 0);
    EXPECT_FALSE(discovery_->is_master.load());
    EXPECT_TRUE(events_.events().empty());
  }
  // The framed case comes last. Its text shows that the request did pass the channel and reach the
  // backend, and failed there.
  EXPECT_THAT(framed.last_error(), HasSubstr("frame too large"));
}

TEST_F(Handover, UnreachableSilentAndKeylessPeersFailWithTheChannelsOwnText) {
  test::StubServer silent;
  silent.on("GET", "/api/v1/sync/journal", {.status = 200, .body = "[]", .delay = 30s});
  auto& silent_at = front(silent);
  // The stub is destroyed at the end of the block, which leaves a port number nobody listens on,
  // so the connection is refused.
  int closed_port = 0;
  {
    test::StubServer gone;
    closed_port = gone.port();
  }
  // A plain HTTP service and a front of another organisation, both with a journal to give.
  const std::string journal = R"([["planted","documents","1","DELETE",null,"c"]])";
  test::StubServer plain, other;
  plain.on("GET", "/api/v1/sync/journal", {.body = journal});
  other.on("GET", "/api/v1/sync/journal", {.body = journal});
  auto& other_at = front(other, test::kOtherOrg);
  add_service("silent._zembra._tcp.local.", "replica", {"127.0.0.1"}, silent_at.port());
  add_service("gone._zembra._tcp.local.", "replica", {"127.0.0.1"}, closed_port);
  add_service("plain._zembra._tcp.local.", "replica", {"127.0.0.1"}, plain.port());
  add_service("other._zembra._tcp.local.", "replica", {"127.0.0.1"}, other_at.port());
  const auto start = std::chrono::steady_clock::now();
  // The peer would answer after 30 s; the limit of 300 ms must end the wait, and the error repeats
  // that number.
  auto timed_out = hand_over("silent._zembra._tcp.local.", requests(300ms, 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, "JOURNAL_FETCH_FAILED: no reply within 300 ms");
  auto refused = hand_over("gone._zembra._tcp.local.");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, StartsWith("JOURNAL_FETCH_FAILED: connect 127.0.0.1:"));
  // One does not speak the channel at all, the other holds another organisation's key. Both must
  // fail in the handshake, before any HTTP request is sent, which the request counts below
  // confirm.
  for (const char* keyless : {"plain._zembra._tcp.local.", "other._zembra._tcp.local."}) {
    auto r = hand_over(keyless, requests(2s, 2s));
    ASSERT_FALSE(r) << keyless;
    EXPECT_THAT(r.error().message, StartsWith("JOURNAL_FETCH_FAILED: handshake with 127.0.0.1:")) << keyless;
  }
  // Without the organisation's key this node asks nobody.
  auto unkeyed = hand_over("silent._zembra._tcp.local.", admin::PeerRequests{});
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().message, "JOURNAL_FETCH_FAILED: no organisation key");
  EXPECT_EQ(plain.requests().size(), 0u);
  EXPECT_EQ(other.requests().size(), 0u);
  // Both keyless peers offered the entry "planted"; it must not have been stored.
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_FALSE(discovery_->is_master.load());
  EXPECT_TRUE(events_.events().empty());
}

// The journal as peers send it: both entry forms, null and missing payloads, extra members, an id already
// stored, and one entry the database refuses.
const char* kHandoverJournal = R"([
  {"id":"e1","table_name":"documents","row_id":"1","operation":"INSERT","payload":"{\"t\":1}","created_at":"2026-03-01 10:00:00","synced":true},
  ["e2","documents","2","UPDATE",null,"2026-03-01 10:00:01"],
  {"created_at":"2026-03-01 10:00:02","operation":"DELETE","row_id":"3","table_name":"documents","id":"e3","payload":null},
  {"id":"e4","table_name":"documents","row_id":"4","operation":"DELETE","created_at":"2026-03-01 10:00:03"},
  {"id":"bad","table_name":"refused","row_id":"5","operation":"INSERT","created_at":"x"},
  {"id":"kept","table_name":"documents","row_id":"6","operation":"INSERT","payload":"new","created_at":"new"},
  {"id":"e7","table_name":"documents","row_id":"7","operation":"INSERT","created_at":"2026-03-01 10:00:04"}
])";

// Fixes the order of steps: rows are inserted before the mDNS registration and stay when it fails,
// while the role and the events come only after it succeeded.
TEST_F(Handover, ARegistrationFailureKeepsThePulledRowsAndTheRole) {
  // No daemon in the slot: discovery has not started.
  test::StubServer peer;
  peer.on("GET", "/api/v1/sync/journal", {.body = R"([["r1","t","1","INSERT",null,"c"]])"});
  // The record has neither type nor address, and the journal is still pulled from it.
  add_service("peer._zembra._tcp.local.", std::nullopt, {}, front(peer).port());
  auto r = hand_over("peer._zembra._tcp.local.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "MASTER_REGISTER_FAILED: mDNS daemon not yet initialised");
  EXPECT_THAT(stored(), ElementsAre("r1|t|1|INSERT|NULL|0|c"));
  EXPECT_FALSE(discovery_->is_master.load());
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(Handover, EscrowsAndUnknownIdsPromoteWithoutAPull) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({});
  start_daemon();
  test::StubServer peer;
  peer.on("GET", "/api/v1/sync/journal", {.body = R"([["x","t","1","INSERT",null,"c"]])"});
  // Announced on its plain port without a front, so an attempt to pull from it would fail the
  // handshake and the handover with it.
  add_service("peer._zembra._tcp.local.", "replica", {"127.0.0.1"}, peer.port());
  // The last id differs from the announced name only in case, so it counts as unknown: names are
  // matched exactly.
  const std::vector<std::string> ids = {"nas_escrow", "cloud_escrow", "not-in-the-map", "PEER._zembra._tcp.local."};
  // From the second id on the node is already master; the handover must still succeed and send
  // both events again.
  for (const auto& id : ids) {
    auto r = hand_over(id);
    ASSERT_TRUE(r) << id << ": " << r.error().message;
    EXPECT_EQ(*r, "master");
    EXPECT_TRUE(discovery_->is_master.load());
  }
  EXPECT_EQ(peer.requests().size(), 0u);
  EXPECT_EQ(journal_rows(), 0);
  expect_events_for(ids);
}

TEST_F(Handover, APeersJournalGoesInEntryByEntryThenTheNodeIsMaster) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({});
  start_daemon();
  // Stored first and marked as synced, with other values than the peer's entry of the same id, so
  // an overwrite would show.
  ASSERT_TRUE(pool_.execute("INSERT INTO sync_journal (id, table_name, row_id, operation, payload, synced, created_at) "
                            "VALUES ('kept', 'documents', '6', 'INSERT', 'old', 1, 'old')"));
  // Makes the database refuse the entry "bad", which stands in the middle of the journal. Entries
  // after it, such as e7, must still go in.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse_journal BEFORE INSERT ON sync_journal WHEN NEW.table_name = "
                            "'refused' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"));
  test::StubServer peer;
  peer.on("GET", "/api/v1/sync/journal", {.body = kHandoverJournal});
  auto& peer_at = front(peer);
  // No address: the request goes to 127.0.0.1 on the announced port.
  add_service("peer._zembra._tcp.local.", "replica", {}, peer_at.port());
  log::Capture logs;
  auto r = hand_over("peer._zembra._tcp.local.");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "master");
  EXPECT_TRUE(discovery_->is_master.load());
  // Of seven entries five are new rows: "bad" is refused and "kept" keeps its old values. e1
  // arrives with synced true but is stored as 0, and a missing payload (e4) ends up null just like
  // an explicit one (e3).
  EXPECT_THAT(stored(), ElementsAre("kept|documents|6|INSERT|old|1|old",
                                    "e1|documents|1|INSERT|{\"t\":1}|0|2026-03-01 10:00:00",
                                    "e2|documents|2|UPDATE|NULL|0|2026-03-01 10:00:01",
                                    "e3|documents|3|DELETE|NULL|0|2026-03-01 10:00:02",
                                    "e4|documents|4|DELETE|NULL|0|2026-03-01 10:00:03",
                                    "e7|documents|7|INSERT|NULL|0|2026-03-01 10:00:04"));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].method, "GET");
  std::vector<std::string> lines;
  for (const auto& rec : logs.records())
    if (rec.message.starts_with("[admin]")) lines.push_back(rec.message);
  // The count in the log is that of the entries received, 7, not of the rows stored.
  EXPECT_THAT(lines, ElementsAre("[admin] Master handover initiated — source: peer._zembra._tcp.local.",
                                 "[admin] Pulled 7 journal entries from " + peer_at.url(),
                                 "[admin] This node is now Master"));
  expect_events_for({"peer._zembra._tcp.local."});
  // No journal row marks the handover itself.
  EXPECT_EQ((*pool_.query_value("SELECT count(*) FROM sync_journal WHERE operation = 'AUTHORITY_UPDATE'"))->as_int(), 0);
}

TEST_F(Handover, AnEmptyJournalStillPromotes) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({});
  start_daemon();
  test::StubServer peer;
  // Blanks and a line break around the array are allowed, unlike the second array in the failure
  // cases.
  peer.on("GET", "/api/v1/sync/journal", {.body = " [ ] \n"});
  auto& peer_at = front(peer);
  add_service("peer._zembra._tcp.local.", "replica", {"127.0.0.1"}, peer_at.port());
  log::Capture logs;
  auto r = hand_over("peer._zembra._tcp.local.");
  ASSERT_TRUE(r) << r.error().message;
  // Shows that the peer was really asked; a handover that skipped the pull would leave the same
  // empty table and the same events.
  EXPECT_TRUE(logs.contains("[admin] Pulled 0 journal entries from " + peer_at.url()));
  EXPECT_EQ(journal_rows(), 0);
  expect_events_for({"peer._zembra._tcp.local."});
}

}  // namespace
}  // namespace zembra
