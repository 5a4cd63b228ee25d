// The SMB share walk's addresses (parsing and percent-encoding) and the share listing program: its
// arguments and port setting against loopback listeners that take the connection and close it, and its
// listing, guest login and refusals against a real private smbd (test::SmbdServer).
#include "connectors/smb_share.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <utime.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/sanitizer_log.h"
#include "support/smbd_server.h"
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
  test::SanitizerLog san;  // a sanitizer report must not mix into the standard error under test
  proc::Launch launch;
  launch.program = test::build_dir() / "bin" / "zembra-smb-list";
  launch.args = std::move(args);
  launch.env = san.env();
  launch.env.insert(launch.env.end(), env.begin(), env.end());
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
  EXPECT_EQ(san.reports(), "");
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


// The listing program against a real server: one smbd for the group, its guest share holding files with
// blanks, "%", "#" and non-ASCII names in nested folders, an empty folder, one nobody may read and a link
// looping back to a folder above it (which the server follows).
class SmbListAgainstSmbd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    smbd_ = new test::SmbdServer();
    const auto& g = smbd_->guest_dir();
    for (const auto& [rel, body] : kFiles) {
      test::write_file(g / rel, body);
      utimbuf times{kModified, kModified};
      ::utime((g / rel).c_str(), &times);
    }
    std::filesystem::create_directories(g / "empty folder");
    std::filesystem::create_directory_symlink("..", g / "\xC3\xBC" "ber" / "deep" / "again");
    test::write_file(g / "closed" / "hidden.txt", "h");
    std::filesystem::permissions(g / "closed", std::filesystem::perms::owner_all);
    test::write_file(smbd_->share_dir() / "private.txt", "p");
  }
  static void TearDownTestSuite() {
    delete smbd_;
    smbd_ = nullptr;
  }
  static std::string address(const std::string& share_and_path) {
    return "smb://127.0.0.1:" + std::to_string(smbd_->port()) + "/" + share_and_path;
  }
  // relativePath -> the whole line, for a run that must have succeeded.
  static std::map<std::string, nlohmann::json> files(const ListRun& r) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& line : r.out) {
      auto j = nlohmann::json::parse(line);
      out[j.at("relativePath").get<std::string>()] = j;
    }
    return out;
  }

  static constexpr std::int64_t kModified = 1767225600;  // 2026-01-01
  inline static const std::vector<std::pair<std::string, std::string>> kFiles = {
      {"top.txt", "top"},
      {"Q1 2026/plan \xC3\xA9t\xC3\xA9.docx", "plan bytes"},
      {"Q1 2026/50% #1.txt", "x"},  // ("?" cannot cross SMB: a server shows such a name mangled)
      {"\xC3\xBC" "ber/deep/\xE6\x97\xA5\xE6\x9C\xAC.md", "nihon"},
  };
  inline static test::SmbdServer* smbd_ = nullptr;
};

TEST_F(SmbListAgainstSmbd, AGuestShareIsListedFileByFileWithSizesAndTimes) {
  ASSERT_TRUE(smbd_->running());
  ListRun r = run_list({address("public")}, {});
  EXPECT_EQ(r.code, 0) << (r.err.empty() ? "" : r.err[0]);
  EXPECT_TRUE(r.err.empty());
  auto got = files(r);
  std::vector<std::string> names;
  for (const auto& [rel, line] : got) names.push_back(rel);
  // Folders are not lines; the empty one adds nothing, the unreadable one is left out and the loop is not
  // walked round.
  std::vector<std::string> want;
  for (const auto& [rel, body] : kFiles) want.push_back(rel);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (const auto& [rel, body] : kFiles) {
    if (!got.contains(rel)) continue;
    EXPECT_EQ(got[rel], (nlohmann::json{{"relativePath", rel}, {"sizeBytes", body.size()}, {"modifiedAt", kModified}})) << rel;
  }

  // A folder of the share as the start: paths are below it, and a link back to the start is not entered.
  ListRun sub = run_list({address("public/%C3%BCber")}, {});
  EXPECT_EQ(sub.code, 0);
  EXPECT_EQ(files(sub).size(), 1u);
  EXPECT_TRUE(files(sub).contains("deep/\xE6\x97\xA5\xE6\x9C\xAC.md"));
}

// The walk's own bounds, whatever the server's ids say: a tree deeper than the depth cap, or with more
// entries than the entry cap, fails the walk naming the cap.
TEST_F(SmbListAgainstSmbd, TheWalkStopsAtItsDepthAndEntryCaps) {
  auto start = parse_smb_url(address("public"));
  ASSERT_TRUE(start);
  std::size_t seen = 0;
  auto count = [&](const SmbFile&) { return ++seen, true; };
  ASSERT_TRUE(walk_smb_share(*start, {}, count));  // the whole tree is within the default caps
  ASSERT_EQ(seen, kFiles.size());
  struct Case {
    const char* name;
    SmbWalkOptions options;
    std::string text;
  };
  const Case cases[] = {
      {"depth", {.max_depth = 1}, "folders more than 1 levels deep"},
      {"entries", {.max_entries = 3}, "more than 3 entries to list"},
  };
  for (const auto& c : cases) {
    auto r = walk_smb_share(*start, c.options, count);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, SmbFailure::Other) << c.name;
    EXPECT_EQ(r.error().system_text, c.text) << c.name;
  }
}

TEST_F(SmbListAgainstSmbd, RefusalsAreOneLineOfTextAndExitOne) {
  ASSERT_TRUE(smbd_->running());
  const std::string needs_login =
      "This share needs a user name and password. Mount it on this computer (for example under /mnt) and add that "
      "folder instead.";
  // The program logs in as guest whatever its environment holds: the account's name with a wrong or even
  // the right password changes nothing.
  const std::vector<std::pair<std::string, std::string>> wrong = {{"USER", smbd_->user()}, {"PASSWD", "wrong-pass"}};
  const std::vector<std::pair<std::string, std::string>> right = {{"USER", smbd_->user()}, {"PASSWD", smbd_->password()}};
  struct Case {
    std::string address;
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;
  };
  const Case cases[] = {
      {address(smbd_->share()), {}, needs_login},
      {address(smbd_->share()), wrong, needs_login},
      {address(smbd_->share()), right, needs_login},
      {address("nosuch"), {}, "The share or folder " + address("nosuch") + " was not found."},
      {address("public/missing%20folder"), {}, "The share or folder " + address("public/missing%20folder") + " was not found."},
      {address("public/top.txt"), {}, "The share or folder " + address("public/top.txt") + " was not found."},
  };
  for (const auto& c : cases) {
    ListRun r = run_list({c.address}, c.env);
    EXPECT_EQ(r.code, 1) << c.address;
    EXPECT_TRUE(r.out.empty()) << c.address;
    EXPECT_EQ(r.err, std::vector<std::string>{c.error}) << c.address;
  }
  // The guest share is still listed with the wrong password around.
  ListRun guest = run_list({address("public")}, wrong);
  EXPECT_EQ(guest.code, 0);
  EXPECT_EQ(guest.out.size(), kFiles.size());
}

TEST_F(SmbListAgainstSmbd, ThePortComesFromTheAddressElseFromTheSetting) {
  ASSERT_TRUE(smbd_->running());
  int closed = 0;
  {
    Listener gone;
    closed = gone.port();
  }
  const std::string real = std::to_string(smbd_->port());
  struct Case {
    std::string address;
    std::string setting;
    bool lists;
  };
  const Case cases[] = {
      {"smb://127.0.0.1/public", real, true},                                         // the setting's port
      {address("public"), std::to_string(closed), true},                              // the address wins
      {"smb://127.0.0.1:" + std::to_string(closed) + "/public", real, false},         // ... also when it is wrong
  };
  for (const auto& c : cases) {
    ListRun r = run_list({c.address}, {{"ZEMBRA_SMB_PORT", c.setting}});
    EXPECT_EQ(r.code, c.lists ? 0 : 1) << c.address;
    EXPECT_EQ(r.out.size(), c.lists ? kFiles.size() : 0u) << c.address;
    if (!c.lists) EXPECT_EQ(r.err, std::vector<std::string>{"Could not reach the server 127.0.0.1."});
  }
}

}  // namespace
}  // namespace zembra::connectors
