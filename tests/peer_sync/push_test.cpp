// A push to one peer: its mark and last_sync_at, against stand-in peers on loopback, on a real migrated
// database with the replication extension.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <thread>

#include "backup/backup.h"
#include "db/db_fixture.h"
#include "peer_sync/push.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "sync_exchange/apply.h"
#include "sync_exchange/epoch.h"
#include "sync_exchange/exchange_support.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StandInPeer;

const std::string kOrg = "org-1";

class PeerPush : public test::DbTest {
 protected:
  PeerPush() {
    EXPECT_TRUE(pool_.execute("SELECT crsql_as_crr('documents')"));
    EXPECT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES ('/a', 'a', 'h1', 'node-a')"));
  }
  peer_sync::PushTarget target(std::uint16_t port) {
    return {"peer-1", "127.0.0.1", port, kOrg, "me", pool_, state_.last_sync_at};
  }
  std::optional<std::int64_t> mark_row() {
    auto v = pool_.query_value("SELECT seq FROM sync_vector_clock WHERE table_name = '__db_version__' AND node_id = 'peer-1'");
    return v && *v ? std::optional((*v)->as_int()) : std::nullopt;
  }
  std::int64_t version() { return (*pool_.query_value("SELECT crsql_db_version()"))->as_int(); }

  db::DbPool pool_ = open();
  peer_sync::PeerSyncState state_;
};

auto answer_ok(std::chrono::milliseconds delay = 0ms) {
  return [delay](test::ChannelConn& s) {
    StandInPeer::read_one(s);
    std::this_thread::sleep_for(delay);
    s.write(test::frame(R"({"ok":true,"applied":1})"));
  };
}

TEST_F(PeerPush, AnAcceptedPushMovesTheMarkAndTheSyncTime) {
  StandInPeer peer(kOrg, answer_ok());
  log::Capture cap;
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(mark_row(), version());
  EXPECT_TRUE(state_.last_sync_at->get().has_value());
  EXPECT_TRUE(cap.contains(fmt::format("[peer_sync] Sync complete with peer-1, db_version={}", version())));
  // Nothing new: no connection, the mark is written again with the same value.
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(mark_row(), version());
}

TEST_F(PeerPush, AFailedPushLeavesMarkAndSyncTime) {
  StandInPeer peer(kOrg, [](test::ChannelConn& s) { StandInPeer::read_one(s); });
  log::Capture cap;
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  EXPECT_EQ(mark_row(), std::nullopt);
  EXPECT_FALSE(state_.last_sync_at->get().has_value());
  EXPECT_TRUE(cap.contains("[peer_sync] Push to peer-1 failed: read frame len: early eof"));
}

TEST_F(PeerPush, OnePushPerPeerAtATime) {
  StandInPeer peer(kOrg, answer_ok(500ms));
  log::Capture cap;
  auto first = asio::co_spawn(platform::shared_runtime().executor(), peer_sync::push_changes_to_peer(target(peer.port())),
                              asio::use_future);
  for (int i = 0; i < 200 && peer.connections == 0; ++i) std::this_thread::sleep_for(5ms);
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));  // returns at once
  EXPECT_TRUE(cap.contains("[peer_sync] Push to peer-1 already running — not starting another"));
  first.get();
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(mark_row(), version());
}

// While a push runs, the peer's own change set arrives stating a new epoch of its database (it was put
// back and renewed it). The push's reply, read by the peer before that, still names the old epoch: the
// mark it acknowledges belongs to a database the peer no longer has, and is not stored over the new
// epoch, so that the next push offers the peer everything.
TEST_F(PeerPush, AReplyNamingAnEpochThePeerHasSinceLeftStoresNoMark) {
  ASSERT_TRUE(peer_sync::write_mark(pool_, "peer-1", 0, 111));
  StandInPeer peer(kOrg, [this](test::ChannelConn& s) {
    StandInPeer::read_one(s);
    if (peer_sync::read_mark(pool_, "peer-1").epoch == 111)
      EXPECT_TRUE(tcp_sync::note_sender_epoch(pool_, "peer-1", 222));  // as the listener does
    s.write(test::frame(R"({"ok":true,"applied":1,"epoch":111})"));
  });
  test::run_task(peer_sync::push_changes_to_peer(target(peer.port())));
  ASSERT_EQ(peer.connections, 1);
  EXPECT_EQ(peer_sync::read_mark(pool_, "peer-1").epoch, 222);
  EXPECT_EQ(mark_row().value_or(0), 0);
}

// Two devices with the program's own databases: A pushes to B's listener.
class TwoDevices : public test::DbTest {
 protected:
  TwoDevices() {
    a_folders_.app_data_dir = home_.path() / "device-a";
    a_folders_.local_app_data_dir = a_folders_.app_data_dir;
    a_folders_.resource_dir = folders_.resource_dir;
    auto a = db::init_db(a_folders_, {});
    EXPECT_TRUE(a) << (a ? "" : a.error().message);
    a_ = *a;
    for (auto* p : {&a_, &b_}) EXPECT_TRUE(p->execute("SELECT crsql_as_crr('vault_documents')"));
    // B states its node id inside the channel, as the program's setup stores it.
    EXPECT_TRUE(b_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-b')"));
    listener_ = std::make_unique<test::RunningListener>("org-1", b_);
  }
  void push(tcp_sync::PushOptions options = {}) {
    test::run_task(peer_sync::push_changes_to_peer(
        {"node-b", "127.0.0.1", listener_->port, "org-1", "node-a", a_, state_.last_sync_at}, options));
  }
  void add_document(const std::string& id, const std::string& content) {
    EXPECT_TRUE(a_.execute("INSERT INTO vault_documents (source, external_id, title, content) VALUES ('connector', "
                           "?1, ?1, ?2)",
                           {id, content}));
  }
  std::optional<std::string> on_b(const std::string& sql, db::Params params = {}) {
    auto v = b_.query_value(sql, params);
    return v && *v ? std::optional((*v)->as_text()) : std::nullopt;
  }
  std::int64_t mark_for_b() { return peer_sync::read_mark(a_, "node-b").seq; }
  std::int64_t a_version() { return (*a_.query_value("SELECT crsql_db_version()"))->as_int(); }

  db::AppFolders a_folders_;
  db::DbPool a_;
  db::DbPool b_ = open();
  peer_sync::PeerSyncState state_;
  std::unique_ptr<test::RunningListener> listener_;
};

// A connector document larger than a frame (scaled: 70 MiB against the 64 MiB frame takes some ten seconds
// here, most of it writing and reading the value; the same holds at 3 MiB against 1 MiB).
constexpr std::size_t kFrame = 1u << 20;
constexpr std::size_t kLargeDocument = 3u << 20;

// (Here the table merges column by column, as a table without a row rule does: the program merges a
// connector document as one row, and tests/vault/large_document_test.cpp shows what that keeps.)
TEST_F(TwoDevices, AValueLargerThanAFrameIsPassedOverNamedToThePeerAndTheEditsAfterItArrive) {
  add_document("big", std::string(kLargeDocument, 'x'));
  add_document("small", "hello");
  ASSERT_TRUE(a_.execute("UPDATE vault_documents SET title = 'Big, renamed' WHERE external_id = 'big'"));
  log::Capture cap;
  push({.max_frame_bytes = kFrame});
  EXPECT_TRUE(cap.contains("[tcp_sync] Not sending the change of vault_documents.content")) ;
  EXPECT_TRUE(cap.contains(fmt::format("too large for a frame ({} bytes)", kLargeDocument)));
  EXPECT_EQ(mark_for_b(), a_version());
  EXPECT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = 'small'"), "hello");
  // B knows which value it lacks, from whom, and how large it is.
  EXPECT_EQ(on_b("SELECT table_name || '.' || cid || ' ' || sender_node_id || ' ' || bytes FROM sync_passed_over "
                 "WHERE pk = (SELECT pk FROM crsql_changes WHERE \"table\" = 'vault_documents' AND cid = 'title' "
                 "AND val = 'Big, renamed')"),
            fmt::format("vault_documents.content node-a {}", kLargeDocument));
  // Later edits go on arriving; a value that fits clears the note.
  ASSERT_TRUE(a_.execute("UPDATE vault_documents SET content = 'hello again' WHERE external_id = 'small'"));
  push({.max_frame_bytes = kFrame});
  EXPECT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = 'small'"), "hello again");
  EXPECT_EQ(mark_for_b(), a_version());
  EXPECT_EQ(on_b("SELECT CAST(COUNT(*) AS TEXT) FROM sync_passed_over"), "1");
  ASSERT_TRUE(a_.execute("UPDATE vault_documents SET content = 'small now' WHERE external_id = 'big'"));
  push({.max_frame_bytes = kFrame});
  EXPECT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = 'big'"), "small now");
  EXPECT_EQ(on_b("SELECT CAST(COUNT(*) AS TEXT) FROM sync_passed_over"), "0");
}

TEST_F(TwoDevices, APeerRestoredFromAnOlderBackupGetsTheChangesItLost) {
  const auto archive = home_.path() / "b-backup.zmbr";
  int doc = 0;
  auto next_document = [&] {
    const std::string id = fmt::format("doc-{}", ++doc);
    add_document(id, id);
    return id;
  };
  // Caught up at the next push that has something to send, or, with nothing to send, once the peer's
  // epoch was last heard of long enough ago.
  for (const bool with_change : {true, false}) {
    SCOPED_TRACE(with_change ? "with a change to send" : "with nothing to send");
    const std::string before = next_document();
    push();
    ASSERT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = ?1", {before}), before);
    std::filesystem::remove(archive);
    ASSERT_TRUE(backup::create_archive(db_path(), archive, {.pool = &b_}));
    const std::string lost = next_document();
    push();
    ASSERT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = ?1", {lost}), lost);
    // B restores the older backup: staged, then swapped in at its next start.
    ASSERT_TRUE(backup::restore_archive(archive, db_path()));
    listener_.reset();
    b_.close();
    b_ = open();
    ASSERT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = ?1", {lost}), std::nullopt);
    listener_ = std::make_unique<test::RunningListener>("org-1", b_);
    log::Capture cap;
    if (with_change) {
      next_document();
    } else {
      ASSERT_TRUE(a_.execute("UPDATE sync_vector_clock SET updated_at = updated_at - ?1 WHERE table_name = '__epoch__'",
                             {peer_sync::kEpochProbeSeconds}));
    }
    push();
    EXPECT_TRUE(cap.contains("[peer_sync] node-b answers from another database"));
    for (int i = 1; i <= doc; ++i) {
      const std::string id = fmt::format("doc-{}", i);
      EXPECT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = ?1", {id}), id);
    }
    EXPECT_EQ(mark_for_b(), a_version());
    // The mark belongs to the restored database's epoch now: nothing is offered twice.
    log::Capture again;
    push();
    EXPECT_TRUE(again.contains("No changes since version"));
  }
}

// The put-back copy lacks two versions that B holds; A writes this many documents before its first push
// (more than it lost: its clock passes what B holds of it, and only the clock at the open tells).
class PutBack : public TwoDevices, public testing::WithParamInterface<int> {};
INSTANTIATE_TEST_SUITE_P(WrittenBeforeThePush, PutBack, testing::Values(1, 3));

TEST_P(PutBack, ADatabasePutBackFromACopyBehindTheProgramsBackIsCaughtUp) {
  ASSERT_TRUE(a_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-a')"));
  const std::filesystem::path a_file = a_.path(), copy = home_.path() / "a-copy";
  std::filesystem::create_directories(copy);
  auto reopen_a = [&] {
    auto a = db::init_db(a_folders_, {});
    ASSERT_TRUE(a) << a.error().message;
    a_ = *a;
    tcp_sync::note_opened_clock(a_);  // as the program does at its open
  };
  // A's files, while A is stopped: copied aside, or put back over what A has now.
  auto copy_files = [&](const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto name = a_file.filename().string() + suffix;
      std::filesystem::remove(to_dir / name);
      if (std::filesystem::exists(from_dir / name))
        std::filesystem::copy_file(from_dir / name, to_dir / name);
    }
  };
  // B pushes to A's listener.
  auto push_b_to_a = [&](std::uint16_t port) {
    test::run_task(peer_sync::push_changes_to_peer({"node-a", "127.0.0.1", port, "org-1", "node-b", b_, nullptr}));
  };
  add_document("doc-1", "one");
  push();
  a_.close();
  copy_files(a_file.parent_path(), copy);
  reopen_a();
  add_document("doc-2", "two");
  add_document("doc-3", "three");
  push();
  ASSERT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = 'doc-3'"), "three");
  {
    test::RunningListener a_listener("org-1", a_);
    push_b_to_a(a_listener.port);  // B's mark of A moves past everything
  }
  // A's files put back while it is stopped: it lacks doc-2 and doc-3, and its clock is behind B's record.
  a_.close();
  copy_files(copy, a_file.parent_path());
  reopen_a();
  const auto old_epoch = tcp_sync::database_epoch(a_);
  ASSERT_TRUE(old_epoch);
  ASSERT_EQ((*a_.query_value("SELECT COUNT(*) FROM vault_documents"))->as_int(), 1);
  std::vector<std::pair<std::string, std::string>> expected{{"doc-1", "one"}, {"doc-2", "two"}, {"doc-3", "three"}};
  for (int i = 0; i < GetParam(); ++i) {
    expected.emplace_back(fmt::format("doc-{}", 4 + i), fmt::format("written {}", i));
    add_document(expected.back().first, expected.back().second);
  }
  log::Capture cap;
  push();
  EXPECT_TRUE(cap.contains("which is at version")) << "A did not find itself behind";
  EXPECT_TRUE(cap.contains("it was put back from an older copy"));
  const auto new_epoch = tcp_sync::database_epoch(a_);
  ASSERT_TRUE(new_epoch);
  EXPECT_NE(*new_epoch, *old_epoch);
  EXPECT_TRUE(cap.contains("[tcp_sync] node-a speaks from another database"));
  // B offers A everything again: A has every document back, nothing was lost on either side.
  {
    test::RunningListener a_listener("org-1", a_);
    push_b_to_a(a_listener.port);
  }
  for (const auto& [id, content] : expected) {
    SCOPED_TRACE(id);
    auto v = a_.query_value("SELECT content FROM vault_documents WHERE external_id = ?1", {std::string(id)});
    ASSERT_TRUE(v && *v);
    EXPECT_EQ((*v)->as_text(), content);
    EXPECT_EQ(on_b("SELECT content FROM vault_documents WHERE external_id = ?1", {std::string(id)}), content);
  }
  // Found once: the next push neither renews the epoch nor sends twice.
  log::Capture again;
  push();
  EXPECT_FALSE(again.contains("which is at version"));
}

// A put-back database takes a new epoch, and its peer hears the new epoch first in the reply to a push of
// its own: what the peer held of the database's earlier history no longer counts, so A's next push finds
// nothing behind and A renews its epoch once, not again (which would send B's push back to the start).
TEST_F(TwoDevices, ANewEpochLearnedFromAReplyForgetsWhatWasHeldOfTheOldOne) {
  ASSERT_TRUE(a_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-a')"));
  const std::filesystem::path a_file = a_.path(), copy = home_.path() / "a-copy";
  std::filesystem::create_directories(copy);
  auto copy_files = [&](const std::filesystem::path& from_dir, const std::filesystem::path& to_dir) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      const auto name = a_file.filename().string() + suffix;
      std::filesystem::remove(to_dir / name);
      if (std::filesystem::exists(from_dir / name)) std::filesystem::copy_file(from_dir / name, to_dir / name);
    }
  };
  add_document("doc-1", "one");
  push();
  a_.close();
  copy_files(a_file.parent_path(), copy);
  auto reopened = db::init_db(a_folders_, {});
  ASSERT_TRUE(reopened) << reopened.error().message;
  a_ = *reopened;
  add_document("doc-2", "two");
  push();
  a_.close();
  copy_files(copy, a_file.parent_path());
  reopened = db::init_db(a_folders_, {});
  ASSERT_TRUE(reopened) << reopened.error().message;
  a_ = *reopened;
  tcp_sync::note_opened_clock(a_);
  auto a_push = [&](tcp_sync::PushOptions o) {
    o.probe = true;
    auto pushed = test::run_task(
        tcp_sync::push_changes(a_, "127.0.0.1", listener_->port, "org-1", "node-a", mark_for_b(), o));
    EXPECT_TRUE(pushed) << pushed.error().message;
    return pushed ? pushed->behind : false;
  };
  log::Capture cap;
  ASSERT_TRUE(a_push({.history_top = tcp_sync::opened_clock(a_)})) << "A did not find itself behind";
  // B pushes to A first, and A's reply names its new epoch: B stores its mark with it, as its push does.
  const auto epoch = tcp_sync::database_epoch(a_);
  ASSERT_TRUE(epoch);
  ASSERT_TRUE(peer_sync::write_mark(b_, "node-a", peer_sync::read_mark(b_, "node-a").seq, *epoch));
  // Then A's push: B holds nothing of the new epoch beyond what A sends now.
  EXPECT_FALSE(a_push({}));
  EXPECT_EQ(tcp_sync::database_epoch(a_).value_or(0), *epoch);
  const auto records = cap.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) { return r.message.find("it was put back from an older copy") != std::string::npos; }),
            1);
}

// Writes that land while a push reads its changes (a document indexed, a peer's set merged) are sent with
// versions above the clock the push began with: the peer then holds them, and that is never taken for a
// database put back from a copy.
TEST_F(TwoDevices, WritesDuringAPushAreNeverTakenForAPutBack) {
  ASSERT_TRUE(a_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-a')"));
  tcp_sync::note_opened_clock(a_);
  const auto epoch = tcp_sync::database_epoch(a_);
  ASSERT_TRUE(epoch);
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (!stop && written < 2000) {
      std::this_thread::sleep_for(1ms);
      if (!a_.execute("INSERT INTO vault_documents (source, external_id, title, content) VALUES ('connector', ?1, "
                      "?1, 'x')",
                      {fmt::format("w-{}", written.load())}))
        break;
      ++written;
    }
  });
  log::Capture cap;
  for (int i = 0; i < 60 && written < 2000 && !cap.contains("which is at version"); ++i) push();
  stop = true;
  writer.join();
  push();
  EXPECT_FALSE(cap.contains("it was put back from an older copy"));
  EXPECT_EQ(tcp_sync::database_epoch(a_).value_or(0), *epoch);
  EXPECT_EQ(mark_for_b(), a_version());
  EXPECT_EQ((*b_.query_value("SELECT COUNT(*) FROM vault_documents"))->as_int(), written.load());
}

// A device's database copied to a second computer keeps the replication site id of the original (only its
// node id is renewed there). Two databases with one site id still lose nothing: each takes the other's new
// rows and later edits (a change from the same site id is merged like any other, never passed over as this
// database's own), and two edits of one row at once end the same on both.
TEST_F(TwoDevices, ACopyWithTheOriginalsSiteIdAndTheOriginalTakeEachOthersChanges) {
  add_document("doc-0", "before the copy");
  push();  // (A's site id is made at its first push, as in the program)
  // B becomes a file copy of A, taken while A was stopped.
  listener_.reset();
  b_.close();
  a_.close();
  const std::filesystem::path a_file = a_folders_.app_data_dir / "zembra.db";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path to = db_path().string() + suffix;
    std::filesystem::remove(to);
    if (std::filesystem::exists(a_file.string() + suffix)) std::filesystem::copy_file(a_file.string() + suffix, to);
  }
  auto a = db::init_db(a_folders_, {});
  ASSERT_TRUE(a) << a.error().message;
  a_ = *a;
  b_ = open();
  ASSERT_TRUE(a_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-a')"));
  ASSERT_TRUE(b_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', 'node-b')"));
  const auto site = [](db::DbPool& p) { return (*p.query_value("SELECT hex(crsql_site_id())"))->as_text(); };
  ASSERT_EQ(site(a_), site(b_));
  listener_ = std::make_unique<test::RunningListener>("org-1", b_);
  test::RunningListener a_listener("org-1", a_);
  std::int64_t b_mark = (*b_.query_value("SELECT crsql_db_version()"))->as_int();
  std::int64_t a_mark = b_mark;
  auto exchange = [&] {
    auto to_b = test::run_task(tcp_sync::push_changes(a_, "127.0.0.1", listener_->port, "org-1", "node-a", a_mark));
    auto to_a = test::run_task(tcp_sync::push_changes(b_, "127.0.0.1", a_listener.port, "org-1", "node-b", b_mark));
    ASSERT_TRUE(to_b) << to_b.error().message;
    ASSERT_TRUE(to_a) << to_a.error().message;
    a_mark = to_b->mark;
    b_mark = to_a->mark;
  };
  auto content = [](db::DbPool& p, const char* id) {
    auto v = p.query_value("SELECT content FROM vault_documents WHERE external_id = ?1", {std::string(id)});
    return v && *v ? (*v)->as_text() : std::string("<none>");
  };
  // New rows on each side, and one row edited on both at once.
  add_document("doc-a", "new on the original");
  ASSERT_TRUE(b_.execute("INSERT INTO vault_documents (source, external_id, title, content) "
                         "VALUES ('connector', 'doc-b', 'doc-b', 'new on the copy')"));
  ASSERT_TRUE(a_.execute("UPDATE vault_documents SET content = 'edited on the original' WHERE external_id = 'doc-0'"));
  ASSERT_TRUE(b_.execute("UPDATE vault_documents SET content = 'edited on the copy' WHERE external_id = 'doc-0'"));
  ASSERT_NO_FATAL_FAILURE(exchange());
  for (db::DbPool* p : {&a_, &b_}) {
    SCOPED_TRACE(p == &a_ ? "on the original" : "on the copy");
    EXPECT_EQ(content(*p, "doc-a"), "new on the original");
    EXPECT_EQ(content(*p, "doc-b"), "new on the copy");
  }
  EXPECT_EQ(content(a_, "doc-0"), content(b_, "doc-0"));
  // A later edit of the copy reaches the original, and one of the original reaches the copy.
  ASSERT_TRUE(b_.execute("UPDATE vault_documents SET content = 'later on the copy' WHERE external_id = 'doc-a'"));
  ASSERT_TRUE(a_.execute("UPDATE vault_documents SET content = 'later on the original' WHERE external_id = 'doc-b'"));
  ASSERT_NO_FATAL_FAILURE(exchange());
  for (db::DbPool* p : {&a_, &b_}) {
    SCOPED_TRACE(p == &a_ ? "on the original" : "on the copy");
    EXPECT_EQ(content(*p, "doc-a"), "later on the copy");
    EXPECT_EQ(content(*p, "doc-b"), "later on the original");
  }
}

}  // namespace
}  // namespace zembra
