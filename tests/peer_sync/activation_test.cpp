// The CRDT activation on a real migrated database with the replication extension.
#include <gmock/gmock.h>

#include <fstream>
#include <thread>

#include "db/db_fixture.h"
#include "peer_sync/activation.h"
#include "platform/events.h"
#include "platform/log.h"
#include "support/netns.h"
#include "sync_exchange/listener.h"
#include "util/org_key.h"

namespace zembra {
namespace {

namespace zlog = zembra::log;

class Activation : public test::DbTest {
 protected:
  // Runs one activation with the log at debug level; returns its messages in order.
  std::vector<std::string> activate(platform::EventSink* events) {
    test::TempDir logs;
    {
      auto guard = zlog::init({.dir = logs.path(), .filter = "debug"});
      EXPECT_TRUE(guard);
      peer_sync::Activation a{events, pool_, state_};
      // The two long-running parts are recorded here; their own tests run them.
      a.start_service = [this](const std::string& org, const db::DbPool& pool, const auto& state) {
        started_.push_back("service " + org + (pool.path() == pool_.path() ? " pool" : "") + (state == state_ ? " state" : ""));
      };
      a.start_listener = [this](const std::string& org, const db::DbPool& pool, const auto&) {
        started_.push_back("listener " + org + (pool.path() == pool_.path() ? " pool" : ""));
      };
      peer_sync::activate_crdt_sync(a);
      zlog::flush();
    }
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(logs.path())) {
      std::ifstream in(f.path());
      for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        const std::string m = j["fields"]["message"];
        if (m.starts_with("[crsql]")) out.push_back(j["level"].get<std::string>() + " " + m);
      }
    }
    return out;
  }
  std::int64_t logged() { return (*pool_.query_value("SELECT COUNT(*) FROM crdt_activation_log"))->as_int(); }

  db::DbPool pool_ = open();
  std::shared_ptr<peer_sync::PeerSyncState> state_ = std::make_shared<peer_sync::PeerSyncState>();
  platform::RecordingEventSink events_;
  std::vector<std::string> started_;
};

TEST_F(Activation, MarksOnceRecordsItAndTellsTheWindowEachTime) {
  ASSERT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES ('/a', 'a', 'h', 'node-a')"));
  EXPECT_THAT(activate(&events_),
              ::testing::ElementsAre("INFO [crsql] vault_documents marked as CRR",
                                     "INFO [crsql] documents marked as CRR", "INFO [crsql] document_chunks marked as CRR"));
  EXPECT_EQ(logged(), 3);
  ASSERT_EQ(events_.count("sync-activated"), 1u);
  EXPECT_EQ(events_.payloads("sync-activated")[0], nlohmann::json::object());
  EXPECT_FALSE((*pool_.query_value("SELECT value FROM config WHERE key = 'org_id'"))->as_text().empty());
  // The document present before the marking is offered at the first push.
  auto rows = pool_.query("SELECT \"table\" FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version", {0});
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->empty());

  // The next activation (a later unlock, or the next start): nothing marked again, no row. The table this
  // schema does not hold (contacts) is passed over without a word.
  EXPECT_THAT(activate(&events_),
              ::testing::ElementsAre("DEBUG [crsql] vault_documents already marked as CRR — skipping",
                                     "DEBUG [crsql] documents already marked as CRR — skipping",
                                     "DEBUG [crsql] document_chunks already marked as CRR — skipping"));
  EXPECT_EQ(logged(), 3);
  EXPECT_EQ(events_.count("sync-activated"), 2u);

  // The window closed: no event, everything else the same.
  activate(nullptr);
  EXPECT_EQ(events_.count("sync-activated"), 2u);

  // Each activation started the sync service, with the organisation id; the listener only the first, as it
  // still runs (a second one could only fail to bind its port and say that sync will not work).
  const std::string org = (*pool_.query_value("SELECT value FROM config WHERE key = 'org_id'"))->as_text();
  const std::string service = "service " + org + " pool state";
  EXPECT_EQ(started_, (std::vector<std::string>{service, "listener " + org + " pool", service, service}));
}

// An organisation id that an older build let through ("acme") is said loudly: an error in the log that names
// the rule (never the id) and the sync status the UI reads. A generated id has nothing to say.
TEST_F(Activation, AWeakOrganisationIdFromAnOlderBuildIsReportedLoudly) {
  activate(nullptr);
  EXPECT_EQ(state_->org_id_problem->get(), std::nullopt) << "a generated id meets the rule";
  EXPECT_EQ(records::with_org_id_problem(R"({"status":"alone","node_id":"n"})", state_->org_id_problem->get()),
            R"({"status":"alone","node_id":"n"})");

  ASSERT_TRUE(pool_.execute("UPDATE config SET value = 'acme' WHERE key = 'org_id'"));
  zlog::Capture logs;
  activate(nullptr);
  const auto problem = state_->org_id_problem->get();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->find(std::string(util::org_key::kOrgIdRule)), std::string::npos) << *problem;
  EXPECT_EQ(problem->find("acme"), std::string::npos) << "the id itself is never shown";
  bool error_logged = false;
  for (const auto& r : logs.records())
    if (r.level == zlog::Level::Error && r.message == "[peer_sync] " + *problem) error_logged = true;
  EXPECT_TRUE(error_logged);
  EXPECT_EQ(records::with_org_id_problem(R"({"status":"alone","node_id":"n"})", problem),
            R"({"status":"alone","node_id":"n","org_id_problem":)" + nlohmann::json(*problem).dump() + "}");
  // Sync still starts with it: the other devices hold the same id.
  EXPECT_EQ(started_.back(), "service acme pool state");
}

// The sync port held by another program: the listener cannot open it, and the state says so in words (the
// sync status gives it as a reason for being alone) until the listener of a later activation listens.
TEST_F(Activation, ASyncPortThatCannotBeOpenedIsSaidUntilAListenerListens) {
  if (!test::in_private_netns()) return test::rerun_in_private_netns({});
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io);
  const asio::ip::tcp::endpoint port(asio::ip::make_address(tcp_sync::sync_bind_address()), tcp_sync::kSyncPort);
  holder.open(port.protocol());
  holder.bind(port);
  holder.listen();
  peer_sync::Activation a{nullptr, pool_, state_};
  a.start_service = [](const std::string&, const db::DbPool&, const auto&) {};
  auto wait_for = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  peer_sync::activate_crdt_sync(a);
  ASSERT_TRUE(wait_for([&] { return state_->listener_problem->get() && !state_->listener_running->load(); }));
  EXPECT_EQ(*state_->listener_problem->get(),
            "Other devices cannot send their changes to this one: its sync port 47321 could not be opened (Address "
            "already in use).");
  holder.close();
  peer_sync::activate_crdt_sync(a);
  EXPECT_TRUE(wait_for([&] { return !state_->listener_problem->get(); }));
  EXPECT_TRUE(state_->listener_running->load());
}

TEST_F(Activation, AMissingTableIsPassedOverAndMarkedOnceItExists) {
  ASSERT_TRUE(pool_.execute("DROP TABLE vault_documents"));
  auto lines = activate(&events_);
  EXPECT_THAT(lines, ::testing::ElementsAre("INFO [crsql] documents marked as CRR",
                                            "INFO [crsql] document_chunks marked as CRR"));
  EXPECT_EQ(logged(), 2);
  EXPECT_EQ(events_.count("sync-activated"), 1u);
  EXPECT_EQ(started_.size(), 2u);  // a table passed over does not stop the starts
  ASSERT_TRUE(pool_.execute("CREATE TABLE vault_documents (id INTEGER PRIMARY KEY, source TEXT, external_id TEXT, "
                            "UNIQUE (source, external_id))"));
  EXPECT_THAT(activate(&events_), ::testing::Contains("INFO [crsql] vault_documents marked as CRR"));
  EXPECT_EQ(logged(), 3);
  // A mark that fails on a table that is there is still said, with the database's words.
  ASSERT_TRUE(pool_.execute("CREATE TABLE contacts (name TEXT PRIMARY KEY) WITHOUT ROWID"));  // cannot be replicated
  EXPECT_THAT(activate(&events_), ::testing::Contains(::testing::StartsWith("WARN [crsql] crsql_as_crr(contacts) failed: ")));
}

}  // namespace
}  // namespace zembra
