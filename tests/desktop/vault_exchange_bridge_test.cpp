// The vault document exchange and the offline queue through the real headless program's bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/stub_server.h"

namespace {

using zembra::test::BridgeClient;
using zembra::test::EventStream;
using zembra::test::Program;
using namespace std::chrono_literals;

// Runs one program through a single ordered scenario: a refused call before unlock, two receives
// of the same entity, an export, a receive with a key missing, then the offline queue. The steps
// build on each other: the second receive conflicts only because the first stored its row, and the
// queue depths count the earlier enqueues. kT is the base time in milliseconds that the documents
// add to, so which side is newer never depends on the clock.
constexpr std::uint64_t kT = 1'700'000'000'000;

// Node, entity and source are fixed, so two documents made here differ only in time, hash and
// title and compete for the same vault entry.
nlohmann::json document(std::uint64_t at, const std::string& hash, const std::string& title) {
  return {{"node_id", "peer-node"}, {"entity_id", "connector:9:notes.md"}, {"updated_at_ms", at},
          {"size_bytes", 4},        {"hash_blake3", hash},                  {"source", "connector:9"},
          {"external_id", "notes.md"}, {"title", title},                    {"content", "text"}};
}

TEST(VaultExchangeBridge, ReceiveExportAndQueueReplay) {
  Program p;
  BridgeClient c(p);
  ASSERT_FALSE(c.base.empty()) << "the program printed no UI line";
  // Polls until the bridge answers, at most 100 tries with 100 ms between them. Running out is not
  // reported here; the checks that follow would fail instead.
  for (int i = 0; i < 100 && c.call("identity_has_pin").first != 200; ++i) std::this_thread::sleep_for(100ms);

  // Before any unlock: the governor's refusal, and nothing written.
  EXPECT_EQ(c.refused("vault_sync_receive", {{"remoteDocs", nlohmann::json::array({document(kT, "aa", "First")})}}),
            "AUTH_REQUIRED: No active session. Unlock the vault to enable advanced intelligence.");
  ASSERT_EQ(c.ok("identity_set_pin", {{"pin", "2468"}}), true);
  c.ok("identity_unlock", {{"pin", "2468"}});

  // Connected before the receives, because the second one raises the conflict event and a stream
  // opened later could miss it.
  EventStream events(c.base, c.token);
  ASSERT_TRUE(events.wait_connected(10s));

  auto [s1, r1] = c.send("vault_sync_receive", {{"remoteDocs", nlohmann::json::array({document(kT, "aa", "First")})}});
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(r1, R"({"received":1,"applied":1,"kept_local":0,"conflicts":0,"escalated":0})");

  // Same entity, 5000 ms newer and with another hash: the remote copy wins, and it counts both as
  // applied and as a conflict.
  auto [s2, r2] =
      c.send("vault_sync_receive", {{"remoteDocs", nlohmann::json::array({document(kT + 5000, "bb", "Second")})}});
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(r2, R"({"received":1,"applied":1,"kept_local":0,"conflicts":1,"escalated":0})");
  auto conflict = events.wait_for([](const EventStream::Event& e) { return e.name == "sync-conflict"; }, 10s);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->data, (nlohmann::json{{"data_type", "knowledge_vault"},
                                            {"entity_id", "connector:9:notes.md"},
                                            {"resolution", "LWW: remote 5000ms newer (local=1700000000000, "
                                                           "remote=1700000005000)"}}));

  auto exported = c.ok("vault_sync_export");
  ASSERT_EQ(exported.size(), 1u) << exported.dump();
  EXPECT_EQ(exported[0]["title"], "Second");
  EXPECT_EQ(exported[0]["updated_at_ms"], kT + 5000);

  // A document with a key missing: the reading error, and nothing runs.
  auto incomplete = document(kT + 9000, "cc", "Third");
  // At kT + 9000 this document is newer than the stored one and would win if it were let through,
  // so the unchanged title below shows that the missing key stopped it.
  incomplete.erase("content");
  const std::string refused = c.refused("vault_sync_receive", {{"remoteDocs", nlohmann::json::array({incomplete})}});
  EXPECT_NE(refused.find("missing field `content`"), std::string::npos) << refused;
  EXPECT_EQ(c.ok("vault_sync_export")[0]["title"], "Second");

  // The offline queue, kept from a stand-in master given by URL that is no peer of the organisation.
  zembra::test::StubServer master;
  // The stub would answer a replay with 200, so its empty request list below shows that the flush
  // was refused before anything was sent.
  master.on("POST", "/api/v1/sync/replay", {.status = 200});
  auto [e1, q1] = c.send("offline_queue_enqueue", {{"opType", "config_write"}, {"operation", R"({"k":"v"})"}});
  EXPECT_EQ(q1, R"({"evicted":false,"depth":1})");
  auto [e2, q2] = c.send("offline_queue_enqueue", {{"opType", "chat_write"}, {"operation", "plain text"}});
  EXPECT_EQ(q2, R"({"evicted":false,"depth":2})");
  // Op types are matched by case: chat_write was accepted above, Chat_write is not, and the depth
  // of 2 below shows that it queued nothing.
  EXPECT_EQ(c.refused("offline_queue_enqueue", {{"opType", "Chat_write"}, {"operation", "x"}}),
            "Unknown op_type: Chat_write");
  auto status = c.ok("offline_queue_status");
  EXPECT_EQ(status["depth"], 2);
  EXPECT_EQ(status["cap"], 500);
  EXPECT_TRUE(status["oldest_entry"].is_string());

  EXPECT_EQ(c.refused("offline_queue_flush", {{"masterUrl", master.url() + "/"}}),
            "NOT_A_PEER: the master URL does not name a known peer of this organisation");
  EXPECT_TRUE(master.requests().empty());
  // A refused flush keeps the queued entries.
  EXPECT_EQ(c.ok("offline_queue_status")["depth"], 2);

  // No URL and no master discovered.
  EXPECT_EQ(c.refused("offline_queue_flush", {{"masterUrl", ""}}),
            "NO_MASTER_KNOWN: no master node discovered via mDNS and no URL supplied");
}

}  // namespace
