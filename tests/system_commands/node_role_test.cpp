// The node's role and its promotion: client until a registration succeeds, master from then on.
#include <gtest/gtest.h>

#include "network/discovery.h"
#include "network/mdns/daemon.h"
#include "platform/events.h"
#include "support/netns.h"
#include "system_commands/node_role.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;

// Takes a node handle from client to master and reads the role back after each attempt. A handle
// that holds no daemon gets an error from the promotion and remains a client. Once a daemon is
// placed in the handle, the promotion succeeds, and a second daemon on another loopback address
// browses for the service to show that the announcement is visible from outside the node.
TEST(NodeRole, AFreshHandleIsClientAndPromotionBeforeDiscoveryFailsWithTheDaemonsText) {
  auto discovery = network::new_service_map();
  EXPECT_EQ(system_commands::get_node_status(*discovery), "client");
  auto r = system_commands::promote_to_master(*discovery);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mDNS daemon not yet initialised");
  EXPECT_EQ(system_commands::get_node_status(*discovery), "client");
}

TEST(NodeRole, PromotionAnnouncesTheMasterOnPort3002AndStaysMaster) {
  // The outer run only hands over to a rerun with these two addresses, one per daemon; everything
  // below executes inside the namespace.
  if (!test::in_private_netns()) return test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  auto node = network::new_service_map();
  const std::string tag = "0123456789abcdef0123456789abcdef";
  network::set_own_tag(*node->services, [tag] { return std::optional<std::string>(tag); });
  auto own = network::mdns::Daemon::create({.own_address = "127.0.0.2"});
  auto other = network::mdns::Daemon::create({.own_address = "127.0.0.3"});
  ASSERT_TRUE(own && other);
  // A fresh handle has no daemon, so this assignment has to come before the promotion.
  node->daemon->daemon = *own;
  auto browse = (*other)->browse(network::kServiceType);
  ASSERT_TRUE(browse);

  ASSERT_TRUE(system_commands::promote_to_master(*node));
  EXPECT_EQ(system_commands::get_node_status(*node), "master");
  // Promoting again: null or the daemon's text, and the node stays master.
  (void)system_commands::promote_to_master(*node);
  EXPECT_EQ(system_commands::get_node_status(*node), "master");

  std::optional<network::mdns::ServiceInfo> seen;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!seen && std::chrono::steady_clock::now() < end) {
    // Each wait gets only the time left until the shared deadline, so a stream of other events
    // cannot stretch the loop past 5 s.
    auto e = (*browse)->recv_timeout(end - std::chrono::steady_clock::now());
    if (!e) break;
    if (auto* r = std::get_if<network::mdns::ServiceResolved>(&*e); r && r->info.fullname == "zembra-master._zembra._tcp.local.")
      seen = r->info;
  }
  ASSERT_TRUE(seen) << "the master was not seen within 5 s";
  EXPECT_EQ(seen->port, 3002);
  EXPECT_EQ(seen->txt_value("type"), "master");
  EXPECT_EQ(seen->txt_value("tag"), tag);
  EXPECT_EQ(seen->addresses, (std::vector<std::string>{"127.0.0.2"}));
  (*own)->shutdown();
  (*other)->shutdown();
}

}  // namespace
}  // namespace zembra
