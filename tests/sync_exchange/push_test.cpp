// Pushing changes to a peer: a real receiving replica behind a listener, and stand-in peers that never
// answer, close early or answer wrongly.
#include <gmock/gmock.h>

#include "crsql/replica.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "sync_exchange/exchange_support.h"
#include "sync_exchange/push.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StandInPeer;

// Drives a push of one replica's changes over a loopback port and checks what the sender returns,
// logs and marks as accepted. The tests write to `a_` and then push from a given mark. The other
// end is either a listener applying changes to `b_`, for tests about what arrives, or a scripted
// peer, for tests about replies and connection counts. Progress shows in two places that must
// agree: the mark in the returned value, and the marks handed to the `accepted` callback along the
// way. A returned mark can be fed into the next push as its starting point.
const std::string kOrg = "org-1";

// Options whose accepted marks are kept in `marks`.
tcp_sync::PushOptions recording(std::vector<std::int64_t>& marks, std::size_t max_frame_bytes) {
  tcp_sync::PushOptions o;
  o.max_frame_bytes = max_frame_bytes;
  // The coroutine reaches `marks` through the closure stored in the options, so both the vector
  // and the options have to outlive the push. The peer's epoch is ignored here; tests that care
  // about it install their own callback.
  o.accepted = [&marks](std::int64_t m, std::optional<std::int64_t>) -> asio::awaitable<void> {
    marks.push_back(m);
    co_return;
  };
  return o;
}

class Push : public ::testing::Test {
 protected:
  Result<tcp_sync::Pushed> push(std::uint16_t port, std::int64_t since, tcp_sync::PushOptions o = {}) {
    return test::run_task(tcp_sync::push_changes(a_.pool, "127.0.0.1", port, kOrg, "node-a", since, o));
  }
  // COUNT(*) yields a row even for an empty table, so the result is dereferenced unchecked. The
  // table name is pasted into the SQL, so pass only literals.
  std::int64_t count(test::Replica& r, const char* table) {
    return (*r.pool.query_value(std::string("SELECT COUNT(*) FROM ") + table))->as_int();
  }

  // Members are built in this order and destroyed in reverse: the folder must exist before the
  // replicas open files in it, and outlast them.
  test::TempDir dir_;
  test::Replica a_ = test::Replica::open(dir_.path() / "a.db");
  test::Replica b_ = test::Replica::open(dir_.path() / "b.db");
};

TEST_F(Push, SendsEverythingAfterTheMarkAndAnswersTheHighestVersionSent) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  a_.must("INSERT INTO tags (name, color) VALUES ('blue', '0000ff')");
  // Read before the push, so the expected mark comes from the sender's own database and not from
  // the reply.
  const auto top = a_.version();
  test::RunningListener listener(kOrg, b_.pool);
  log::Capture cap;
  auto mark = push(listener.port, 0);
  ASSERT_TRUE(mark) << mark.error().message;
  EXPECT_EQ(mark->mark, top);
  EXPECT_EQ(count(b_, "tags"), 2);
  // The logged number counts changes, not rows, so it is taken from the replica instead of being
  // written as 2.
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Pushing {} changes to 127.0.0.1:{}",
                                       a_.changes_since(0).size(), listener.port)));
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Push complete, new db_version={}", top)));
  // From the mark on, only what came later.
  a_.must("UPDATE tags SET color = '00ff00' WHERE name = 'red'");
  // The starting mark is exclusive: passing the mark just returned sends only versions above it.
  auto next = push(listener.port, mark->mark);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->mark, a_.version());
  EXPECT_EQ((*b_.pool.query_value("SELECT color FROM tags WHERE name = 'red'"))->as_text(), "00ff00");
}

TEST_F(Push, NothingToSendOpensNoConnection) {
  StandInPeer peer(kOrg, [](test::ChannelConn&) {});
  log::Capture cap;
  // `a_` is empty, so the 7 that comes back can only be the starting mark handed through
  // unchanged.
  auto mark = push(peer.port(), 7);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->mark, 7);
  EXPECT_EQ(peer.connections, 0);
  EXPECT_TRUE(cap.contains("[tcp_sync] No changes since version 7 — skipping push"));
}

TEST_F(Push, ABacklogOverTheFrameLimitGoesAsSeveralSetsCutAtVersions) {
  // Each insert commits on its own and so gets its own version, which gives the sender 40 places
  // to cut.
  for (int i = 0; i < 40; ++i) a_.must("INSERT INTO tags (name, color) VALUES (?1, 'c')", {fmt::format("tag-{}", i)});
  const auto top = a_.version();
  test::RunningListener listener(kOrg, b_.pool);
  std::vector<std::int64_t> marks;
  auto mark = push(listener.port, 0, recording(marks, 2000));
  ASSERT_TRUE(mark) << mark.error().message;
  EXPECT_EQ(mark->mark, top);
  // A lower bound and not an exact count, because the number of sets depends on how many bytes
  // each encoded change takes.
  EXPECT_GT(marks.size(), 3u);
  EXPECT_TRUE(std::is_sorted(marks.begin(), marks.end()));
  EXPECT_EQ(marks.back(), top);
  EXPECT_EQ(count(b_, "tags"), 40);
}

TEST_F(Push, AVersionLargerThanAFrameIsCutInsideAndCompletesWithItsLastPiece) {
  {
    auto c = a_.pool.acquire();
    // One transaction on one held connection puts all 30 rows into a single version. Without BEGIN
    // and COMMIT each insert would be its own version, and the frames could be cut between
    // versions as in the test above.
    ASSERT_TRUE((*c)->exec("BEGIN"));
    for (int i = 0; i < 30; ++i)
      ASSERT_TRUE((*c)->execute("INSERT INTO tags (name, color) VALUES (?1, 'c')", {fmt::format("t{}", i)}));
    ASSERT_TRUE((*c)->exec("COMMIT"));
  }
  const auto top = a_.version();
  test::RunningListener listener(kOrg, b_.pool);
  std::vector<std::int64_t> marks;
  auto mark = push(listener.port, 0, recording(marks, 1500));
  ASSERT_TRUE(mark) << mark.error().message;
  EXPECT_EQ(mark->mark, top);
  EXPECT_EQ(marks, std::vector<std::int64_t>{top});  // the mark moves only once the version is whole
  EXPECT_EQ(count(b_, "tags"), 30);
}

TEST_F(Push, AChangeLargerThanAFrameIsPassedOverAndTheChangesAfterItArrive) {
  // The 5000-character colour alone exceeds the 2000-byte frame used below, so no way of cutting
  // the backlog could make it fit.
  a_.must("INSERT INTO tags (name, color) VALUES ('big', ?1)", {std::string(5000, 'x')});
  const auto big_version = a_.version();
  a_.must("INSERT INTO tags (name, color) VALUES ('small', 'c')");
  a_.must("UPDATE tags SET weight = 2.5 WHERE name = 'big'");
  const auto top = a_.version();
  test::RunningListener listener(kOrg, b_.pool);
  log::Capture cap;
  std::vector<std::int64_t> marks;
  auto mark = push(listener.port, 0, recording(marks, 2000));
  ASSERT_TRUE(mark) << mark.error().message;
  EXPECT_EQ(mark->mark, top);
  // Only the text up to the row's key is matched here, and the text after it in the next check, so
  // the test needs no knowledge of how the key is printed.
  EXPECT_TRUE(cap.contains(fmt::format("[tcp_sync] Not sending the change of tags.color (row pk ")));
  EXPECT_TRUE(cap.contains(fmt::format(", db_version {}): ", big_version)));
  // The row arrived without the value; everything after it arrived.
  EXPECT_EQ((*b_.pool.query_value("SELECT weight FROM tags WHERE name = 'big'"))->as_real(), 2.5);
  EXPECT_TRUE((*b_.pool.query_value("SELECT color FROM tags WHERE name = 'big'"))->is_null());
  EXPECT_EQ(count(b_, "tags"), 2);
  // A later value that fits travels as usual.
  a_.must("UPDATE tags SET color = 'short' WHERE name = 'big'");
  // The mark already lies past the oversized change, so the colour travels now only because the
  // update gave it a newer version.
  auto next = push(listener.port, mark->mark, recording(marks, 2000));
  ASSERT_TRUE(next);
  EXPECT_EQ((*b_.pool.query_value("SELECT color FROM tags WHERE name = 'big'"))->as_text(), "short");
}

// The peer is told which rows lack a newer version: one set without changes, naming them beside.
TEST_F(Push, WithOnlyChangesLargerThanAFrameLeftThePeerIsToldWhichAndTheMarkMovesPastThem) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'c')");
  // Taken after the insert, so the oversized colour is the only change left to push.
  const auto since = a_.version();
  a_.must("UPDATE tags SET color = ?1 WHERE name = 'red'", {std::string(5000, 'x')});
  std::string body;
  StandInPeer peer(kOrg, [&body](test::ChannelConn& s) {
    // Stored before the reply is written, so the body is complete once the push has returned.
    body = StandInPeer::read_one(s);
    s.write(test::frame(R"({"ok":true,"applied":0})"));
  });
  std::vector<std::int64_t> marks;
  auto mark = push(peer.port(), since, recording(marks, 2000));
  ASSERT_TRUE(mark) << mark.error().message;
  EXPECT_EQ(mark->mark, a_.version());
  EXPECT_EQ(marks, std::vector<std::int64_t>{a_.version()});
  EXPECT_EQ(peer.connections, 1);
  const std::string pk = (*a_.pool.query_value("SELECT lower(hex(pk)) FROM crsql_changes WHERE cid = 'color'"))->as_text();
  // Doubled braces are fmt's escape for single ones. The reported size, 5000, is the length of the
  // value itself, without its JSON wrapping.
  EXPECT_EQ(body, fmt::format(R"({{"org_id":"{}","node_id":"node-a","changes":[],"passed_over":[)"
                              R"({{"table":"tags","pk":"{}","cid":"color","bytes":5000}}]}})",
                              kOrg, pk));
}

TEST_F(Push, APeerAnsweringFromAnotherDatabaseEpochIsReportedAndMovesNoMark) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  StandInPeer peer(kOrg, [](test::ChannelConn& s) {
    StandInPeer::read_one(s);
    s.write(test::frame(R"({"ok":true,"applied":3,"epoch":7})"));
  });
  struct Case {
    std::optional<std::int64_t> known;
    bool changed;
  };
  // The peer answers with epoch 7 each time. Known 5 differs, so the change is reported and no
  // mark moves; known 7 matches; with none known there is nothing to compare, so the set counts as
  // accepted.
  for (const auto& c : {Case{5, true}, Case{7, false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(c.known.value_or(-1));
    std::vector<std::int64_t> marks;
    auto o = recording(marks, tcp_sync::kMaxFrameBytes);
    o.epoch = c.known;
    auto pushed = push(peer.port(), 0, o);
    // A changed epoch is a successful result carrying a flag, not an error.
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_EQ(pushed->epoch, 7);
    EXPECT_EQ(pushed->epoch_changed, c.changed);
    EXPECT_EQ(marks.empty(), c.changed);
  }
}

// The peer's database changes in the middle of a backlog (restored, or put back and renewed): the sets it
// accepted from then on are not marks of the new database, which may lack everything before them.
TEST_F(Push, AnEpochChangingAfterTheFirstSetEndsThePushWithoutMarksOfTheNewOne) {
  for (int i = 0; i < 20; ++i) a_.must("INSERT INTO tags (name, color) VALUES (?1, 'c')", {fmt::format("tag-{}", i)});
  std::atomic<int> sets{0};
  StandInPeer peer(kOrg, [&sets](test::ChannelConn& s) {
    StandInPeer::read_one(s);
    // The first set is answered with epoch 7, which the sender knows, and later ones with 8.
    s.write(test::frame(fmt::format(R"({{"ok":true,"applied":1,"epoch":{}}})", ++sets == 1 ? 7 : 8)));
  });
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> marks;
  tcp_sync::PushOptions o;
  o.max_frame_bytes = 1000;
  o.epoch = 7;
  o.accepted = [&marks](std::int64_t m, std::optional<std::int64_t> e) -> asio::awaitable<void> {
    marks.emplace_back(m, e);
    co_return;
  };
  auto pushed = push(peer.port(), 0, o);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_TRUE(pushed->epoch_changed);
  EXPECT_EQ(pushed->epoch, 8);
  // The second answer reveals the new epoch and ends the push, though more of the backlog remains.
  // Only the first set left a mark, paired with epoch 7.
  EXPECT_EQ(sets.load(), 2);
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].second, 7);
}

TEST_F(Push, FailuresOfThePeerAreErrorsAndMoveNoMark) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  auto answer = [](std::string body) {
    // The body is captured by copy because the handler runs after `answer` has returned.
    return [body](test::ChannelConn& s) {
      StandInPeer::read_one(s);
      s.write(test::frame(body));
    };
  };
  struct Case {
    const char* what;
    std::function<void(test::ChannelConn&)> behaviour;
    std::string error;
  };
  // Rejections quote the reply as parsed, not as received: object keys come out sorted, and text
  // that is not JSON shows as null. Only a boolean true counts as acceptance, so the string "true"
  // is refused.
  const Case cases[] = {
      {"closes without a reply", [](test::ChannelConn& s) { StandInPeer::read_one(s); }, "read frame len: early eof"},
      {"ok as text", answer(R"({"ok":"true","applied":1})"), R"(peer rejected changeset: {"applied":1,"ok":"true"})"},
      {"ok false", answer(R"({"ok":false})"), R"(peer rejected changeset: {"ok":false})"},
      {"not JSON", answer("nope"), "peer rejected changeset: null"},
      {"an array", answer("[true]"), "peer rejected changeset: [true]"},
      {"never answers",
       [](test::ChannelConn& s) {
         StandInPeer::read_one(s);
         // Twice the 300 ms reply limit set below, so the sender gives up first.
         std::this_thread::sleep_for(600ms);
       },
       "no reply within 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInPeer peer(kOrg, c.behaviour);
    bool moved = false;
    tcp_sync::PushOptions o;
    o.reply_limit = 300ms;
    o.accepted = [&moved](std::int64_t, std::optional<std::int64_t>) -> asio::awaitable<void> {
      moved = true;
      co_return;
    };
    auto mark = push(peer.port(), 0, o);
    ASSERT_FALSE(mark);
    EXPECT_EQ(mark.error().message, c.error);
    EXPECT_FALSE(moved);
  }
}

TEST_F(Push, AReceiverThatCannotWriteAnswersWhyAndTheSenderSaysSo) {
  // The receiver's database may not grow (as on a full disk, SQLite's own "database or disk is full").
  b_.pool.close();
  auto full = db::DbPool::open({.path = (dir_.path() / "b.db").string(),
                                .key = std::string(64, 'k'),
                                .after_connect = [](db::Connection& c) -> Result<void> {
                                  // Capping the file at its present page count leaves no room to
                                  // grow. SQLite keeps this limit per connection and not in the
                                  // file, so it is set in the hook run on connecting.
                                  auto pages = c.query_value("PRAGMA page_count");
                                  if (!pages || !*pages) return fail("page_count unreadable");
                                  return c.exec(fmt::format("PRAGMA max_page_count = {}", (*pages)->as_int()));
                                }});
  ASSERT_TRUE(full) << full.error().message;
  // Far larger than the spare room in existing pages, yet within the default frame limit, so it is
  // sent and fails at the receiver instead of being passed over.
  a_.must("INSERT INTO tags (name, color) VALUES ('red', ?1)", {std::string(200'000, 'f')});
  test::RunningListener listener(kOrg, *full);
  bool moved = false;
  tcp_sync::PushOptions o;
  o.accepted = [&moved](std::int64_t, std::optional<std::int64_t>) -> asio::awaitable<void> {
    moved = true;
    co_return;
  };
  auto mark = push(listener.port, 0, o);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().message, "peer refused the change set: could not store the changes: database or disk is full");
  EXPECT_FALSE(moved);
  // The refused set left no partial row behind.
  EXPECT_EQ((*full->query_value("SELECT COUNT(*) FROM tags"))->as_int(), 0);
}

TEST_F(Push, AnUnreachablePeerIsAConnectError) {
  // Without a change to send, the push would succeed without connecting at all.
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  std::uint16_t port = 0;
  {
    asio::io_context io;
    // Binding to port 0 lets the system pick a free port. The acceptor closes at the end of this
    // block, leaving a port number nobody listens on.
    asio::ip::tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = acc.local_endpoint().port();
  }
  auto mark = push(port, 0);
  ASSERT_FALSE(mark);
  EXPECT_EQ(mark.error().message, fmt::format("connect 127.0.0.1:{}: Connection refused", port));
}

TEST_F(Push, AFailedChangeReadIsAFailedPush) {
  a_.must("INSERT INTO tags (name, color) VALUES ('red', 'ff0000')");
  StandInPeer peer(kOrg, [](test::ChannelConn&) {});
  // Closing the sender's pool makes reading the changes fail. The peer is up, so its zero
  // connections show that the read comes before the connect.
  a_.pool.close();
  auto mark = push(peer.port(), 0);
  ASSERT_FALSE(mark);
  EXPECT_THAT(mark.error().message, ::testing::StartsWith("read changes: "));
  EXPECT_EQ(peer.connections, 0);
}

}  // namespace
}  // namespace zembra
