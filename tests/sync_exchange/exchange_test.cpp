// The accepting side of the sync transport over loopback: frames, dispatch, the organisation check, change
// sets merged into a real replica, and the listener's limits.
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "crsql/replica.h"
#include "platform/log.h"
#include "records/record.h"
#include "records/replication.h"
#include "sync_exchange/apply.h"
#include "sync_exchange/epoch.h"
#include "sync_exchange/exchange_support.h"
#include "support/run_task.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::exchange_bytes;
using test::frame;
using ::testing::HasSubstr;

const std::string kOrg = "6f1c2d3e-0000-4000-8000-000000000001";
// Rows of a large change set (three changes each).
constexpr int kLargeSetRows = 20'000;

std::string warn_lines(const log::Capture& cap) {
  std::string out;
  for (const auto& r : cap.records())
    if (r.level == log::Level::Warn) out += r.message + "\n";
  return out;
}

// Waits (at most 5 s) until a record holding `text` was logged.
bool logged(const log::Capture& cap, std::string_view text) {
  for (int i = 0; i < 500; ++i) {
    if (cap.contains(text)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The table the program's migrations make, where the receiver keeps its epoch and what each peer sent.
constexpr const char* kSyncVectorClock =
    "CREATE TABLE sync_vector_clock (table_name TEXT NOT NULL, node_id TEXT NOT NULL, seq INTEGER NOT NULL "
    "DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT (strftime('%s','now')), PRIMARY KEY (table_name, node_id))";

// Every change of `r` after `mark`, as a peer sends them.
std::vector<nlohmann::json> changes_of(test::Replica& r, std::int64_t mark = 0) {
  auto conn = r.pool.acquire();
  auto st = (*conn)->prepare(test::kChangesSql);
  EXPECT_TRUE(st->bind(1, mark));
  auto read = records::crsql_changes_from_rows(st->handle());
  EXPECT_TRUE(read);
  return read ? *read : std::vector<nlohmann::json>{};
}

nlohmann::json reply_of(const std::string& wire) {
  return wire.size() > 4 ? nlohmann::json::parse(wire.substr(4), nullptr, false) : nlohmann::json();
}

class SyncExchange : public ::testing::Test {
 protected:
  SyncExchange() { b_.must(kSyncVectorClock); }
  // The reply to a change set: what was applied, this database's epoch, and the newest version of the
  // sender's database held here.
  std::string reply_bytes(std::uint64_t applied, std::int64_t held = 0) {
    const auto epoch = tcp_sync::database_epoch(b_.pool);
    EXPECT_TRUE(epoch);
    return frame(fmt::format(R"({{"ok":true,"applied":{},"epoch":{},"held":{}}})", applied, epoch ? *epoch : 0, held));
  }

  test::TempDir dir_;
  test::Replica a_ = test::Replica::open(dir_.path() / "a.db");
  test::Replica b_ = test::Replica::open(dir_.path() / "b.db");
};

TEST_F(SyncExchange, FramesAndDispatchEdgeCases) {
  test::RunningListener listener(kOrg, b_.pool);
  struct Case {
    const char* what;
    std::string wire;
    std::string reply;        // exact bytes back ("" = none)
    std::string logged_text;  // in the "[tcp_sync] Peer {}: {}" warn line ("" = none)
  };
  const std::string empty_set = R"({"org_id":")" + kOrg + R"(","node_id":"n2","changes":[]})";
  const std::string applied0 = reply_bytes(0);
  const Case cases[] = {
      {"one byte over the maximum", std::string("\x04\x00\x00\x01", 4), "",
       "frame too large: 67108865 bytes (max 67108864)"},
      {"two bytes, then the end", std::string("\x00\x00", 2), "", "read frame len: early eof"},
      {"length 0", frame(""), "", "frame refused: not JSON ("},
      {"not JSON", frame("{nope"), "", "frame refused: not JSON ("},
      {"an empty change set", frame(empty_set), applied0, ""},
      {"the array form", frame(R"([")" + kOrg + R"(","n2",[]])"), applied0, ""},
      {"msg_type in capitals is a change set", frame(R"({"msg_type":"FILE_REQUEST","org_id":"x"})"), "",
       "deserialise SyncPayload: missing field"},
      {"a numeric msg_type with a change set's keys",
       frame(R"({"msg_type":5,"org_id":")" + kOrg + R"(","node_id":"n2","changes":[]})"), applied0, ""},
      {"another organisation, letter case only",
       frame(R"({"org_id":"6F1C2D3E-0000-4000-8000-000000000001","node_id":"n2","changes":[]})"), "",
       "org mismatch"},
      {"a file request from another organisation",
       frame(R"({"msg_type":"file_request","org_id":"other","receiver_addr":"0.0.0.0:1","source_path":"/x"})"),
       std::string("\x00\x00\x00\x24", 4) + R"({"ok":false,"reason":"org mismatch"})",
       "file_request org mismatch"},
      {"a file request missing a key", frame(R"({"msg_type":"file_request","org_id":"x"})"), "",
       "deserialise FileRequestPayload: missing field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log::Capture cap;
    EXPECT_EQ(exchange_bytes(listener.port, c.wire), c.reply);
    if (!c.logged_text.empty()) {
      EXPECT_TRUE(logged(cap, c.logged_text)) << warn_lines(cap);
      EXPECT_TRUE(cap.contains("[tcp_sync] Peer 127.0.0.1:")) << warn_lines(cap);
    }
  }
}

TEST_F(SyncExchange, ChangeSetIsMergedAndCounted) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000'), ('blue', NULL)");
  a_.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e1', 'Title', 42)");
  auto changes = changes_of(a_);
  ASSERT_GE(changes.size(), 5u);
  // The third row names a table the receiver does not have: it alone is refused.
  const std::string third_table = changes[2]["table"];
  const std::string third_cid = changes[2]["cid"];
  changes[2]["table"] = "nope";
  test::RunningListener listener(kOrg, b_.pool);
  log::Capture cap;
  records::SyncPayload payload{kOrg, "node-a", changes};
  const std::string reply = exchange_bytes(listener.port, frame(records::to_json(payload)));
  EXPECT_EQ(reply, reply_bytes(changes.size() - 1, tcp_sync::received_version(b_.pool, "node-a")));
  EXPECT_GT(tcp_sync::received_version(b_.pool, "node-a"), 0);
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Received {} changes from node-a", changes.size())));
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Applied {} changes from node-a", changes.size() - 1)));
  EXPECT_TRUE(logged(cap, fmt::format("[tcp_sync] Refused 1 of {} changes from node-a (127.0.0.1): nope.{}: ",
                                      changes.size(), third_cid)))
      << warn_lines(cap);
  auto size = b_.pool.query_value("SELECT size FROM docs WHERE external_id = 'e1'");
  ASSERT_TRUE(size && *size);
  EXPECT_TRUE((*size)->is_int());  // an integer travels as an integer
  EXPECT_EQ((*size)->as_int(), 42);
  // The refused change was one of the tags' (their creation or a column) or of the document's.
  auto count = b_.pool.query_value("SELECT COUNT(*) FROM tags");
  EXPECT_EQ((*count)->as_int(), third_table == "tags" && third_cid == "-1" ? 1 : 2);
}

TEST_F(SyncExchange, BadChangesAreRefusedInOneLineNamingThePeerWhileTheRestApplies) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  a_.must("INSERT INTO docs (source, external_id, title, size) VALUES ('s', 'e1', 'Title', 42)");
  auto changes = changes_of(a_);
  const std::size_t good = changes.size();
  ASSERT_GE(good, 4u);
  // Many refusals of few kinds: an unknown table (three times), an unknown column, a pk that is not one.
  for (int i = 0; i < 3; ++i) {
    auto bad = changes[0];
    bad["table"] = "nope";
    changes.push_back(bad);
  }
  auto bad_column = changes[1];
  bad_column["cid"] = "no_such_column";
  changes.push_back(bad_column);
  auto bad_pk = changes[0];
  bad_pk["pk"] = "zz";
  changes.push_back(bad_pk);
  test::RunningListener listener(kOrg, b_.pool);
  log::Capture cap;
  records::SyncPayload payload{kOrg, "node-a", changes};
  EXPECT_EQ(reply_of(exchange_bytes(listener.port, frame(records::to_json(payload))))["applied"], good);
  ASSERT_TRUE(logged(cap, "[tcp_sync] Refused 5 of")) << warn_lines(cap);
  std::size_t refusal_lines = 0;
  for (const auto& r : cap.records())
    if (r.level == log::Level::Warn) {
      EXPECT_THAT(r.message, HasSubstr("from node-a (127.0.0.1)"));
      EXPECT_THAT(r.message, HasSubstr("(3)"));  // the three alike are counted, not repeated
      ++refusal_lines;
    }
  EXPECT_EQ(refusal_lines, 1u) << warn_lines(cap);
  EXPECT_EQ((*b_.pool.query_value("SELECT COUNT(*) FROM tags"))->as_int(), 1);
  EXPECT_EQ((*b_.pool.query_value("SELECT title FROM docs"))->as_text(), "Title");
}

TEST_F(SyncExchange, APeersVersionMayLeadWhatItSentBeforeByABoundedStepOnly) {
  for (int i = 0; i < 4; ++i) a_.must("INSERT INTO tags (name, color) VALUES (?1, 'c')", {fmt::format("t{}", i)});
  // One tag's creation per change set, each with the db_version given.
  const auto all = changes_of(a_);
  auto creation = [&](int i, std::int64_t version) {
    std::vector<nlohmann::json> set;
    for (auto c : all)
      if (c["pk"] == all[static_cast<std::size_t>(3 * i)]["pk"]) {
        c["db_version"] = version;
        set.push_back(c);
      }
    return records::to_json(records::SyncPayload{kOrg, "node-a", set});
  };
  test::RunningListener listener(kOrg, b_.pool);
  const std::int64_t step = crsql::kMaxVersionStep;
  struct Case {
    std::int64_t version;
    bool taken;
  };
  // Nothing received yet and the clock at 0: up to one step; then one step past the highest taken.
  const Case cases[] = {{step + 1, false}, {step, true}, {2 * step + 1, false}, {2 * step, true}};
  int tag = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    log::Capture cap;
    const auto reply = reply_of(exchange_bytes(listener.port, frame(creation(tag, c.version))));
    EXPECT_EQ(reply["applied"], c.taken ? 3 : 0);
    // (The refusal is logged before the reply is written.)
    EXPECT_EQ(cap.contains("ahead of what this peer sent before"), !c.taken) << warn_lines(cap);
    if (c.taken) ++tag;
  }
  EXPECT_EQ(tcp_sync::received_version(b_.pool, "node-a"), 2 * step);
  EXPECT_EQ((*b_.pool.query_value("SELECT COUNT(*) FROM tags"))->as_int(), 2);
}

TEST_F(SyncExchange, ATransactionTakesWholeRowsWithinItsLimits) {
  for (int i = 0; i < 5; ++i) a_.must("INSERT INTO tags (name, color, weight) VALUES (?1, 'c', 1.5)", {fmt::format("t{}", i)});
  const auto changes = changes_of(a_);
  ASSERT_EQ(changes.size(), 15u);  // per tag: its creation, color and weight
  struct Case {
    std::size_t max_changes;
    std::size_t from;
    std::size_t next;
  };
  // A transaction ends only where a row's changes end.
  const Case cases[] = {{1, 0, 3}, {3, 0, 3}, {4, 0, 6}, {1, 3, 6}, {100, 6, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {}", c.max_changes, c.from));
    crsql::ApplyTally tally;
    auto next = crsql::apply_batch(b_.pool, changes, c.from, std::numeric_limits<std::int64_t>::max(),
                                   {.max_changes = c.max_changes, .max_time = std::chrono::hours(1)}, tally);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, c.next);
    EXPECT_EQ(tally.applied, c.next - c.from);
  }
  EXPECT_EQ((*b_.pool.query_value("SELECT COUNT(*) FROM tags WHERE color = 'c' AND weight = 1.5"))->as_int(), 5);
}

TEST_F(SyncExchange, TheProgramsOwnWritesGoOnWhileALargeSetApplies) {
  // Enough changes that one transaction over them all holds the lock past the busy time-out below.
  {
    auto c = a_.pool.acquire();
    ASSERT_TRUE((*c)->exec("BEGIN"));
    for (int i = 0; i < kLargeSetRows; ++i)
      ASSERT_TRUE((*c)->execute("INSERT INTO tags (name, color, weight) VALUES (?1, 'c', 1.0)", {fmt::format("t{}", i)}));
    ASSERT_TRUE((*c)->exec("COMMIT"));
  }
  auto changes = std::make_shared<const std::vector<nlohmann::json>>(changes_of(a_));
  // The receiving program's pool, with a short busy time-out. Its commits do not wait for the disk: what
  // is measured is how long the set holds the lock, and on a busy disk a commit's sync alone can take
  // longer than the time-out (both sides then failed with "database is locked", the set's own batches
  // too, whatever the set did).
  const auto busy = 1000ms;
  auto pool = db::DbPool::open({.path = (dir_.path() / "b.db").string(),
                                .key = std::string(64, 'k'),
                                .busy_timeout = busy,
                                .after_connect = [](db::Connection& c) { return c.exec("PRAGMA synchronous = NORMAL"); }});
  ASSERT_TRUE(pool);
  std::atomic<bool> done{false};
  std::vector<std::string> failures;
  int writes = 0;
  std::vector<std::chrono::steady_clock::duration> waits;
  std::thread writer([&] {
    while (!done) {
      const auto began = std::chrono::steady_clock::now();
      auto r = pool->execute("INSERT INTO docs (source, external_id, title) VALUES ('local', ?1, 'mine')",
                             {fmt::format("w{}", writes)});
      waits.push_back(std::chrono::steady_clock::now() - began);
      if (r) ++writes;
      else failures.push_back(r.error().message);
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto tally = test::run_task(tcp_sync::apply_change_set(*pool, platform::shared_runtime(), changes, "node-a", "127.0.0.1"));
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  writer.join();
  ASSERT_TRUE(tally) << tally.error().message;
  EXPECT_EQ(tally->applied, changes->size());
  EXPECT_GT(took, busy / 2) << "the set applies too fast to show anything";
  EXPECT_TRUE(failures.empty()) << failures.size() << " writes failed, the first: " << failures.front();
  // Writes do not wait long for the lock (one transaction over the whole set makes them wait all of it, and
  // fail). Nine in ten are held to it: a write's own commit (its sync to disk) can stall now and then on a
  // busy machine, and that is not the lock.
  ASSERT_FALSE(waits.empty());
  std::sort(waits.begin(), waits.end());
  const auto ninth = waits[waits.size() * 9 / 10];
  EXPECT_LT(ninth, busy / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(ninth).count() << " ms; the longest "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(waits.back()).count() << " ms";
  EXPECT_GT(writes, 10);
  EXPECT_EQ((*b_.pool.query_value("SELECT COUNT(*) FROM tags"))->as_int(), kLargeSetRows);
  EXPECT_EQ((*b_.pool.query_value("SELECT COUNT(*) FROM docs WHERE title = 'mine'"))->as_int(), writes);
}

TEST(ChangeRowValues, TakenByTheLenientRules) {
  struct Case {
    const char* what;
    nlohmann::json change;
    crsql::ChangeRow want;
  };
  const auto huge = nlohmann::json(std::uint64_t{9'223'372'036'854'775'808ull});
  const Case cases[] = {
      {"pk mixed case", {{"pk", "0A1b"}}, {.pk = {0x0a, 0x1b}}},
      {"pk odd length", {{"pk", "abc"}}, {}},
      {"pk not hex", {{"pk", "zz"}}, {}},
      {"site_id as pk", {{"site_id", "ff00"}}, {.site_id = {0xff, 0x00}}},
      {"val null", {{"val", nullptr}}, {}},
      {"val a numeric string", {{"val", "42"}}, {.val = db::Value(std::string("42"))}},
      {"val an integer", {{"val", 42}}, {.val = db::Value(42)}},
      {"db_version 3.0", {{"db_version", 3.0}}, {}},
      {"db_version a string", {{"db_version", "7"}}, {}},
      {"db_version above the signed range", {{"db_version", huge}}, {}},
      {"the largest signed value", {{"cl", 9'223'372'036'854'775'807ll}}, {.cl = 9'223'372'036'854'775'807ll}},
      {"negative seq", {{"seq", -3}}, {.seq = -3}},
      {"table and cid", {{"table", "docs"}, {"cid", "title"}, {"col_version", 2}},
       {.table = "docs", .cid = "title", .col_version = 2}},
      {"table of the wrong type", {{"table", 5}}, {}},
      {"not an object", nlohmann::json::array({"docs", "00"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = crsql::change_row(c.change);
    EXPECT_EQ(got.table, c.want.table);
    EXPECT_EQ(got.pk, c.want.pk);
    EXPECT_EQ(got.cid, c.want.cid);
    EXPECT_EQ(got.val.raw(), c.want.val.raw());
    EXPECT_EQ(got.col_version, c.want.col_version);
    EXPECT_EQ(got.db_version, c.want.db_version);
    EXPECT_EQ(got.site_id, c.want.site_id);
    EXPECT_EQ(got.cl, c.want.cl);
    EXPECT_EQ(got.seq, c.want.seq);
  }
}

TEST_F(SyncExchange, AFrameNotWholeWithinTheDeadlineIsClosed) {
  auto ex = tcp_sync::make_exchange(kOrg, b_.pool);
  ex->frame_limit = 300ms;
  test::RunningListener listener(kOrg, b_.pool, {.exchange = ex});
  log::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  // Two bytes of the length, then nothing (the connection stays open on this side).
  EXPECT_EQ(exchange_bytes(listener.port, std::string("\x00\x00", 2), /*half_close=*/false), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logged(cap, "read frame: not complete within 300 ms")) << warn_lines(cap);
  // A peer that sends a byte now and then is cut at the same deadline, counted from the frame's start.
  auto c = test::ChannelConn::connect(listener.port, kOrg);
  ASSERT_TRUE(c);
  const std::string wire = std::string("\x00\x00\x01\x00", 4) + "{\"org_id\"";
  const auto trickle_start = std::chrono::steady_clock::now();
  for (char ch : wire) {
    if (!c->write(std::string_view(&ch, 1))) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(c->read_all(3s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - trickle_start, 3s);
  EXPECT_TRUE(logged(cap, "read frame: not complete within 300 ms")) << warn_lines(cap);
}

TEST_F(SyncExchange, StrangersShareTheirPlacesAndKnownPeersKeepTheirOwn) {
  std::atomic<bool> known{false};
  test::RunningListener listener(
      kOrg, b_.pool, {.max_connections = 2, .is_known_peer = [&](const asio::ip::address&) { return known.load(); }});
  // Two authenticated connections that state nothing hold both places of addresses that are not known peers.
  std::vector<test::ChannelConn> silent;
  for (int i = 0; i < 2; ++i) {
    auto c = test::ChannelConn::connect(listener.port, kOrg);
    ASSERT_TRUE(c);
    silent.push_back(std::move(*c));
  }
  const std::string body = R"({"org_id":")" + kOrg + R"(","node_id":"n","changes":[]})";
  // A third is closed at once, before any handshake.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_bytes(listener.port, frame(body)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A known peer's address has places of its own.
  known = true;
  EXPECT_EQ(reply_of(exchange_bytes(listener.port, frame(body)))["applied"], 0);
  known = false;
  // A freed place serves a stranger again.
  silent.front().close();
  EXPECT_TRUE(test::eventually([&] { return reply_of(exchange_bytes(listener.port, frame(body))).is_object(); }, 5s, 50ms));
}

TEST_F(SyncExchange, SecondListenerOnTheSamePortLogsTheBindFailure) {
  test::RunningListener first(kOrg, b_.pool);
  log::Capture cap;
  tcp_sync::ListenerOptions o;
  o.bind_address = "127.0.0.1";
  o.port = first.port;
  asio::co_spawn(platform::shared_runtime().executor(), tcp_sync::run_listener(kOrg, b_.pool, o), asio::use_future).get();
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Failed to bind port {}: ", first.port)));
  // The first goes on serving.
  EXPECT_EQ(exchange_bytes(first.port, frame(R"({"org_id":")" + kOrg + R"(","node_id":"n","changes":[]})")),
            reply_bytes(0));
}

}  // namespace
}  // namespace zembra
