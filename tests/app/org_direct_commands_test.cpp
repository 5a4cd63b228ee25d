// The device network's commands through the dispatcher: the organisation id on a real encrypted database
// (the same across calls and a reopening of the database), and the direct connection by address against
// loopback listeners of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "app/commands.h"
#include "db/database.h"
#include "dispatch_harness.h"
#include "platform/credential_store.h"
#include "support/program_env.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using main::Payload;

class OrgAndDirectConnectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(store_);
    main::register_all_commands(h_.d());  // as the program does: the state checks of every field come with them
  }
  void TearDown() override {
    if (pool_) pool_->close();
    platform::set_credential_store(nullptr);
  }
  // Opens the database of the test's home and hands it to the commands.
  void open_database() {
    auto p = db::init_db(db::AppFolders::from_environment());
    ASSERT_TRUE(p) << p.error().message;
    pool_ = std::make_shared<db::DbPool>(*p);
    h_.state.manage(pool_);
  }
  std::string stored_org_id() {
    auto v = pool_->query_value("SELECT value FROM config WHERE key = 'org_id'");
    return v && *v ? (*v)->as_text() : "<none>";
  }

  test::TempHome home_;
  std::shared_ptr<platform::CredentialStore> store_ = platform::make_in_memory_credential_store();
  std::shared_ptr<db::DbPool> pool_;
  test::DispatchHarness h_;
};

TEST_F(OrgAndDirectConnectCommands, OrgIdIsMadeOnceAndAnsweredAsAJsonString) {
  open_database();
  const std::string reply = h_.call("get_org_id", "{}");
  // 128 random bits as 32 hexadecimal digits in the groups 8-4-4-4-12.
  static const std::regex kQuotedUuid("^\"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\"$");
  ASSERT_TRUE(std::regex_match(reply, kQuotedUuid)) << reply;
  EXPECT_EQ(h_.call("get_org_id", "{}"), reply);
  EXPECT_EQ(nlohmann::json(stored_org_id()).dump(), reply);
  // The same database opened again (a restart of the program) keeps it.
  pool_->close();
  auto again = db::init_db(db::AppFolders::from_environment());
  ASSERT_TRUE(again) << again.error().message;
  *pool_ = *again;
  EXPECT_EQ(h_.call("get_org_id", "{}"), reply);
}

TEST_F(OrgAndDirectConnectCommands, OrgIdSetByAnAdministratorIsAnsweredAsStored) {
  open_database();
  ASSERT_TRUE(pool_->execute("INSERT INTO config (key, value) VALUES ('org_id', ?1)", {std::string("org \"west\" wing")}));
  EXPECT_EQ(h_.call("get_org_id", "{}"), R"("org \"west\" wing")");
}

// A listener on 127.0.0.1 (port chosen by the system) whose connections queue unaccepted.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST_F(OrgAndDirectConnectCommands, DirectConnectAnswersNullAndAnnouncesOrFailsWithTheReason) {
  Listener listener;
  const std::string target = "127.0.0.1:" + std::to_string(listener.port);
  EXPECT_EQ(h_.call("connect_direct_ip", Payload(nlohmann::json{{"ip", "127.0.0.1"}, {"port", listener.port}})), "null");
  const auto events = h_.events.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "node-discovered");
  EXPECT_TRUE(events[0].to_all);
  EXPECT_EQ(events[0].payload.dump(), R"({"addresses":["127.0.0.1"],"name":"direct-)" + target + R"(","port":)" +
                                          std::to_string(listener.port) + R"(,"type":"direct_ip_fallback"})");

  h_.events.clear();
  const int closed = test::free_loopback_ports(1)[0];
  EXPECT_EQ(h_.call("connect_direct_ip", Payload(nlohmann::json{{"ip", "127.0.0.1"}, {"port", closed}})),
            "ERR:DIRECT_CONNECT_FAILED: Could not reach 127.0.0.1:" + std::to_string(closed) + " — Connection refused");
  EXPECT_TRUE(h_.events.events().empty());
}

}  // namespace
}  // namespace zembra
