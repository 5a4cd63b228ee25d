#pragma once
// The node's real database, a discovery handle whose service map the test fills directly, and loopback
// stand-ins for peers' sync services, each behind the organisation's channel as a peer serves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "admin/peer_request.h"
#include "db/db_fixture.h"
#include "network/channel/channel.h"
#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "support/channel_peer.h"
#include "support/stub_server.h"
#include "util/org_key.h"

namespace zembra::test {

// The journal table as a node's database holds it, for journal files the tests write.
inline const std::string kJournalTable =
    "CREATE TABLE sync_journal (id TEXT PRIMARY KEY, table_name TEXT NOT NULL, row_id TEXT NOT NULL, operation TEXT "
    "NOT NULL, payload TEXT, synced BOOLEAN DEFAULT FALSE, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);";

// A plain SQLite file (no key) at `path` with `sql` run in it, as another machine's database; returns the path.
inline std::string write_sqlite_file(const std::filesystem::path& path, const std::string& sql) {
  auto c = db::Connection::open(path.string());
  EXPECT_TRUE(c) << path;
  if (c) {
    EXPECT_TRUE(c->exec(sql)) << sql;
  }
  return path.string();
}

// This node's organisation, and one it is not part of.
inline constexpr const char* kOrg = "5b2e8c14-3f7a-4d91-b6e0-2c4a9f1d7e38";
inline constexpr const char* kOtherOrg = "e07a1c3b-9d52-4f68-8a14-6b3c2d9e0f71";

class AdminTest : public DbTest {
 protected:
  // This node's organisation, whose tag a master announcement carries.
  AdminTest() {
    network::set_own_tag(*discovery_->services,
                         [] { return std::optional<std::string>(util::org_key::discovery_tag(kOrg)); });
  }
  // The peer requests of this node: the organisation's credentials, the limits given.
  static admin::PeerRequests requests(std::chrono::milliseconds status = std::chrono::seconds(5),
                                      std::chrono::milliseconds journal = std::chrono::seconds(30)) {
    return {.status_timeout = status, .journal_timeout = journal, .credentials = network::channel::credentials_for(kOrg)};
  }
  // `backend` behind a channel front keyed by `org` (this node's unless said): what a peer's record announces.
  ChannelFront& front(const StubServer& backend, const char* org = kOrg) { return front(backend.port(), org); }
  ChannelFront& front(int backend_port, const char* org = kOrg) {
    fronts_.push_back(std::make_unique<ChannelFront>(backend_port, org));
    return *fronts_.back();
  }
  // Puts a service into the map as discovery would have resolved it.
  void add_service(const std::string& name, std::optional<std::string> type, std::vector<std::string> addresses,
                   int port) {
    network::DiscoveredService s;
    s.fullname = name;
    s.txt.emplace_back("version", "2.0.0");
    if (type) s.txt.emplace_back("type", *type);
    s.addresses = std::move(addresses);
    s.port = static_cast<std::uint16_t>(port);
    std::lock_guard lock(discovery_->services->mu);
    discovery_->services->map.insert_or_assign(name, s);
  }

  // A real daemon on the loopback interface in the slot, as discovery leaves it (private namespace only).
  void start_daemon() {
    auto d = network::mdns::Daemon::create({.own_address = "127.0.0.1"});
    ASSERT_TRUE(d) << d.error().message;
    std::lock_guard lock(discovery_->daemon->mu);
    discovery_->daemon->daemon = *d;
  }
  ~AdminTest() override {
    std::lock_guard lock(discovery_->daemon->mu);
    if (discovery_->daemon->daemon) discovery_->daemon->daemon->shutdown();
  }

  std::int64_t journal_rows() {
    auto n = pool_.query_value("SELECT count(*) FROM sync_journal");
    EXPECT_TRUE(n && *n);
    return n && *n ? (*n)->as_int() : -1;
  }

  db::DbPool pool_ = open();
  std::shared_ptr<network::LanDiscovery> discovery_ = network::new_service_map();
  std::vector<std::unique_ptr<ChannelFront>> fronts_;
};

}  // namespace zembra::test
