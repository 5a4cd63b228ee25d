// The SMB share walk's addresses (parsing and percent-encoding) and the share listing program's handling
// of its arguments, its port setting and its output. There is no SMB server on the test machines, so the
// program is run against loopback listeners that take the connection and close it.
#include "connectors/smb_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>

#include "platform/process.h"
#include "support/test_env.h"

namespace zembra::connectors {
namespace {

namespace proc = platform::process;

TEST(SmbAddress, ParsesWhatTheBackendWritesAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* share;
    std::vector<std::string> path;
  };
  const Case good[] = {
      {"smb://nas/Docs", "nas", 0, "Docs", {}},
      {"SMB://nas.local:4450/Docs/", "nas.local", 4450, "Docs", {}},
      {"smb://127.0.0.1/Public/Q1%202026/a%25b%23c%3F", "127.0.0.1", 0, "Public", {"Q1 2026", "a%b#c?"}},
      {"smb://[::1]:445/s/%C3%BCber", "[::1]", 445, "s", {"\xC3\xBC" "ber"}},
  };
  for (const auto& c : good) {
    auto loc = parse_smb_url(c.url);
    ASSERT_TRUE(loc) << c.url << ": " << loc.error().message;
    EXPECT_EQ(loc->host, c.host) << c.url;
    EXPECT_EQ(loc->port, c.port) << c.url;
    EXPECT_EQ(loc->share, c.share) << c.url;
    EXPECT_EQ(loc->path, c.path) << c.url;
  }
  const char* bad[] = {
      "smb://nas",           "smb://nas/",         "http://nas/Docs",    "smb://nas/Docs/../Other", "smb://nas/Docs/%2e%2e/x",
      "smb://nas/Docs//x",   "smb://nas:0/Docs",   "smb://nas:65536/D",  "smb://nas:x/D",           "smb://user@nas/D",
      "smb://nas/D?x=1",     "smb://na s/D",       "smb://nas/D/%zz",    "smb://nas/D/a%2Fb",       "smb://nas/D/%",
  };
  for (const char* url : bad) EXPECT_FALSE(parse_smb_url(url)) << url;
}

TEST(SmbAddress, EverySegmentIsPercentEncodedAndReadsBackTheSame) {
  SmbLocation loc{"nas", 4450, "Team Share", {"Q1 2026", "50%"}};
  std::vector<std::string> below = {"a#b?c.txt", "\xC3\xBC"};
  std::string url = smb_url(loc, below);
  EXPECT_EQ(url, "smb://nas:4450/Team%20Share/Q1%202026/50%25/a%23b%3Fc.txt/%C3%BC");
  auto back = parse_smb_url(url);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->share, "Team Share");
  EXPECT_EQ(back->path, (std::vector<std::string>{"Q1 2026", "50%", "a#b?c.txt", "\xC3\xBC"}));
  EXPECT_EQ(percent_encode_segment("A-z_0.9~"), "A-z_0.9~");
}

// A loopback TCP listener that counts the connections it is offered and closes each at once.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  // Connections accepted (and closed) so far.
  int drain() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

struct ListRun {
  std::optional<int> code;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

ListRun run_list(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env, Listener* serve = nullptr) {
  ListRun run;
  std::mutex mu;
  proc::Launch launch;
  launch.program = test::build_dir() / "bin" / "zembra-smb-list";
  launch.args = std::move(args);
  launch.env = std::move(env);
  proc::Callbacks cb;
  cb.on_stdout_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    run.out.emplace_back(l);
  };
  cb.on_stderr_line = [&](std::string_view l) {
    std::lock_guard lock(mu);
    run.err.emplace_back(l);
  };
  auto child = proc::Child::spawn(std::move(launch), std::move(cb));
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return run;
  std::optional<proc::Exit> exit;
  for (int i = 0; i < 600 && !exit; ++i) {
    if (serve) serve->drain();
    exit = (*child)->wait_for(std::chrono::milliseconds(50));
  }
  if (!exit) exit = (*child)->stop();
  run.code = exit->code;
  return run;
}

TEST(SmbListProgram, RefusesBadArgumentsWithOneLineAndExitOne) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"smb://nas/Docs", "extra"},
      {"\\\\nas\\Docs"},
      {"smb://nas/Docs/../etc"},
  };
  for (const auto& args : cases) {
    ListRun r = run_list(args, {});
    EXPECT_EQ(r.code, 1) << (args.empty() ? "(none)" : args[0]);
    EXPECT_TRUE(r.out.empty());
    ASSERT_EQ(r.err.size(), 1u);
    EXPECT_FALSE(r.err[0].empty());
  }
}

TEST(SmbListProgram, ThePortComesFromTheAddressElseFromTheSetting) {
  Listener from_setting;
  Listener from_address;
  // No port in the address: the setting's port is dialled.
  ListRun a = run_list({"smb://127.0.0.1/share"}, {{"ZEMBRA_SMB_PORT", std::to_string(from_setting.port())}}, &from_setting);
  EXPECT_EQ(a.code, 1);
  EXPECT_TRUE(a.out.empty());
  ASSERT_EQ(a.err.size(), 1u);
  EXPECT_GE(from_setting.drain(), 1);
  // A port in the address wins over the setting.
  int before = from_setting.drain();
  ListRun b = run_list({"smb://127.0.0.1:" + std::to_string(from_address.port()) + "/share"},
                   {{"ZEMBRA_SMB_PORT", std::to_string(from_setting.port())}}, &from_address);
  EXPECT_EQ(b.code, 1);
  EXPECT_GE(from_address.drain(), 1);
  EXPECT_EQ(from_setting.drain(), before);
}

TEST(SmbListProgram, AServerThatIsNotThereIsNamed) {
  int port = 0;
  {
    Listener gone;  // a port that was free a moment ago, closed again
    port = gone.port();
  }
  ListRun r = run_list({"smb://127.0.0.1:" + std::to_string(port) + "/share"}, {});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, (std::vector<std::string>{"Could not reach the server 127.0.0.1."}));
}

}  // namespace
}  // namespace zembra::connectors
