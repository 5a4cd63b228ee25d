// Node administration through two real headless programs in one private network namespace, each on its
// own loopback address and both of one organisation, with a peer's journal service (a stand-in behind the
// organisation's channel on a third address) announced by a daemon of the test's own: A is promoted, B sees A's master record, lists the peer as its recovery
// source, takes the master role over with the peer's journal, imports a journal file, and starts again as
// a client. The rows B pulled and imported are read afterwards from its database with its own key.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin_fixture.h"
#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "support/channel_peer.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/netns.h"
#include "support/program_database.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Event = test::EventStream::Event;

constexpr const char* kAddressA = "127.0.0.2";
constexpr const char* kAddressB = "127.0.0.3";
constexpr const char* kPeerAddress = "127.0.0.9";

// The peer's journal: an object that says it was synced (the pulled row is not), and a six-element array.
constexpr const char* kPeerJournal = R"([
  {"id":"peer-1","table_name":"documents","row_id":"1","operation":"INSERT","payload":"{\"title\":\"Q1\"}","created_at":"2026-03-02 08:59:00","synced":true},
  ["peer-2","documents","2","UPDATE",null,"2026-03-02 09:00:00"]
])";

std::optional<Event> wait_event(test::EventStream& events, const std::string& name, const std::string& service) {
  return events.wait_for(
      [&](const Event& e) {
        return e.name == name && (service.empty() || (e.data.is_object() && e.data.value("name", "") == service));
      },
      15s * test::kSanitizerSlowdown);
}

TEST(NodeAdministrationPrograms, PromotionRecoverySourcesHandoverAndImportAcrossTwoPrograms) {
  if (!test::in_private_netns())
    return test::rerun_in_private_netns({kAddressA, kAddressB, kPeerAddress});

  // The peer's sync service behind the organisation's channel on its own address, announced there with
  // type "replica".
  test::StubServer peer;
  peer.on("GET", "/api/v1/sync/status", {.body = R"({"last_sync_at":"2026-03-02T09:00:00Z"})"});
  peer.on("GET", "/api/v1/sync/journal", {.body = kPeerJournal});
  test::ChannelFront peer_front(peer.port(), test::kOrg, kPeerAddress);

  test::TempDir home_b;
  const test::ProgramOptions options_b{.home = home_b.path(), .env = {{"ZEMBRA_SYNC_ADDR", kAddressB}}};
  test::Program a({.env = {{"ZEMBRA_SYNC_ADDR", kAddressA}}});
  auto b = std::make_unique<test::Program>(options_b);
  test::BridgeClient bridge_a(a, 20s);
  auto bridge_b = std::make_unique<test::BridgeClient>(*b, 20s);
  ASSERT_FALSE(bridge_a.base.empty()) << "program A printed no UI line";
  ASSERT_FALSE(bridge_b->base.empty()) << "program B printed no UI line";
  for (auto* bridge : {&bridge_a, bridge_b.get()})
    ASSERT_EQ(bridge->ok("config_set", {{"key", "org_id"}, {"value", test::kOrg}}), true);
  test::EventStream events_a(bridge_a.base, bridge_a.token);
  auto events_b = std::make_unique<test::EventStream>(bridge_b->base, bridge_b->token);
  ASSERT_TRUE(events_a.wait_connected(10s * test::kSanitizerSlowdown));
  ASSERT_TRUE(events_b->wait_connected(10s * test::kSanitizerSlowdown));

  auto announcer = network::mdns::Daemon::create({.own_address = kPeerAddress});
  ASSERT_TRUE(announcer) << announcer.error().message;
  auto record = network::mdns::make_service(std::string(network::kServiceType), "journal-peer", "journal-peer.local.",
                                            {}, peer_front.port(),
                                            {{"version", "2.0.0"}, {"type", "replica"}});
  ASSERT_TRUE(record) << record.error().message;
  ASSERT_TRUE((*announcer)->register_service(*record));
  // Once both programs have resolved the peer, each has its daemon in place and browses.
  const std::string peer_name = "journal-peer._zembra._tcp.local.";
  ASSERT_TRUE(wait_event(events_a, "node-discovered", peer_name)) << "program A did not discover the peer in 15 s";
  ASSERT_TRUE(wait_event(*events_b, "node-discovered", peer_name)) << "program B did not discover the peer in 15 s";

  // A: a client until it is promoted; the promotion answers null and sends no event.
  EXPECT_EQ(bridge_a.ok("get_node_status"), "client");
  EXPECT_EQ(bridge_a.send("promote_to_master"), std::make_pair(200, std::string("null")));
  EXPECT_EQ(bridge_a.ok("get_node_status"), "master");

  // B sees A's master record, on the master port at A's address.
  const std::string master_name = "zembra-master._zembra._tcp.local.";
  auto master = wait_event(*events_b, "node-discovered", master_name);
  ASSERT_TRUE(master) << "program B sent no node-discovered for " << master_name << " within 15 s";
  EXPECT_EQ(master->data.dump(),
            R"({"addresses":["127.0.0.2"],"name":"zembra-master._zembra._tcp.local.","port":3002,"type":"master"})");

  // B's recovery sources: the peer alone (A's master is no source), with its time, recommended; the
  // members in their order.
  EXPECT_EQ(bridge_b->ok("get_node_status"), "client");
  const std::string peer_url = std::string("http://") + kPeerAddress + ":" + std::to_string(peer_front.port());
  EXPECT_EQ(peer_front.url(), peer_url);
  EXPECT_EQ(bridge_b->send("admin_get_recovery_sources"),
            std::make_pair(200, R"([{"id":")" + peer_name + R"(","display_name":")" + peer_name +
                                    R"(","kind":"replica","address":")" + peer_url +
                                    R"(","last_sync_at":"2026-03-02T09:00:00Z","recommended":true}])"));

  // B takes the master role over from the peer: the journal is pulled, then both events, in that order.
  EXPECT_EQ(bridge_b->send("admin_initiate_master_handover", {{"sourceId", peer_name}}),
            std::make_pair(200, std::string(R"("master")")));
  EXPECT_EQ(peer.count("/api/v1/sync/journal"), 1u);
  ASSERT_TRUE(wait_event(*events_b, "node-role-changed", ""));
  std::vector<std::string> role_events;
  for (const auto& e : events_b->events())
    if (e.name == "AUTHORITY_UPDATE" || e.name == "node-role-changed") role_events.push_back(e.name + " " + e.data.dump());
  EXPECT_EQ(role_events, (std::vector<std::string>{
                             R"(AUTHORITY_UPDATE {"new_master":"self","source_id":")" + peer_name + R"("})",
                             R"(node-role-changed {"role":"master"})"}));
  EXPECT_EQ(bridge_b->ok("get_node_status"), "master");
  for (const auto& e : events_a.events())
    EXPECT_TRUE(e.name != "node-role-changed" && e.name != "AUTHORITY_UPDATE") << "program A's promotion sent " << e.name;

  // A journal file from another machine (a name with a space and a "?"), imported twice: one entry is
  // already there from the pull.
  test::TempDir files;
  const auto fixture = test::write_sqlite_file(
      files.path() / "old node?.db",
      test::kJournalTable +
          "INSERT INTO sync_journal VALUES ('usb-1', 'documents', '3', 'INSERT', '{}', 1, '2026-01-01 00:00:00');"
          "INSERT INTO sync_journal VALUES ('peer-1', 'documents', '1', 'INSERT', 'other', 1, 'other');"
          "INSERT INTO sync_journal VALUES ('usb-2', 'documents', '4', 'DELETE', NULL, 0, '2026-01-01 00:00:01');");
  EXPECT_EQ(bridge_b->send("admin_import_journal", {{"sourcePath", fixture}}),
            std::make_pair(200, std::string(R"({"imported":2,"skipped":1,"warnings":[]})")));
  EXPECT_EQ(bridge_b->send("admin_import_journal", {{"sourcePath", fixture}}),
            std::make_pair(200, std::string(R"({"imported":0,"skipped":3,"warnings":[]})")));

  // B stopped: its database, opened with the key from its file credential store, holds the pulled and the
  // imported rows, none of them synced.
  events_b.reset();
  bridge_b.reset();
  b.reset();
  {
    test::ProgramDatabase database(home_b.path());
    db::DbPool pool = database.open();
    auto rows = pool.query(
        "SELECT id, table_name, row_id, operation, coalesce(payload, 'NULL'), synced, created_at FROM sync_journal "
        "ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> got;
    for (const auto& r : *rows) {
      std::string line;
      for (std::size_t i = 0; i < 7; ++i) line += (i ? "|" : "") + r[i].as_text();
      got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       R"(peer-1|documents|1|INSERT|{"title":"Q1"}|0|2026-03-02 08:59:00)",
                       "peer-2|documents|2|UPDATE|NULL|0|2026-03-02 09:00:00",
                       "usb-1|documents|3|INSERT|{}|0|2026-01-01 00:00:00",
                       "usb-2|documents|4|DELETE|NULL|0|2026-01-01 00:00:01",
                   }));
    pool.close();
  }

  // Started again on the same home folder: a client until promoted anew.
  test::Program again(options_b);
  test::BridgeClient bridge_again(again, 20s);
  ASSERT_FALSE(bridge_again.base.empty()) << "program B printed no UI line after its restart";
  EXPECT_EQ(bridge_again.ok("get_node_status"), "client");
  (*announcer)->shutdown();
}

}  // namespace
}  // namespace zembra
