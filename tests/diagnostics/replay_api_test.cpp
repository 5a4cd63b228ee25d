// The Replay API on a real encrypted database, spoken to over raw loopback sockets (so that targets go out
// byte for byte): routing and methods, the client and token checks, the bounds that keep one client from
// holding the one-at-a-time server, the token file, the log lines and the end.
#include "diagnostics/replay_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/db_fixture.h"
#include "diagnostics/trace_store.h"
#include "observability/observability.h"
#include "platform/log.h"
#include "support/program_env.h"

namespace diag = zembra::diagnostics;
namespace obs = zembra::observability;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A TCP connection to 127.0.0.1:port from `from` (a loopback address).
class RawClient {
 public:
  // Binds the local end before connecting, so that the server sees `from` as the peer address; the
  // local port stays 0 and the system picks one. The checks are EXPECT because gtest's fatal
  // assertions cannot be used in a constructor.
  RawClient(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    EXPECT_TRUE(connected_);
  }
  // The client owns the descriptor, so pass it by reference: a copy would close the same
  // descriptor a second time.
  ~RawClient() { ::close(fd_); }
  // The server may already have closed the connection. MSG_NOSIGNAL turns the SIGPIPE that would
  // end the test program into an error, which is ignored because the tests judge by the reply.
  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Everything until the server closes, waiting at most `limit`.
  std::string read_all(std::chrono::milliseconds limit = 10s) {
    std::string out;
    // One deadline for the whole read: the time left is worked out again in each round, so bytes
    // that trickle in cannot stretch the limit.
    const auto until = Clock::now() + limit;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero is end of file and a negative value an error such as a reset; both end the read, and
      // the bytes received so far are still returned.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True once the server has closed the connection (a read gives end of file or a reset).
  bool closed_by_server(std::chrono::milliseconds limit) {
    // A timeout means that neither data nor a close arrived, so the connection counts as open.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    // Reads a single byte: data gives 1 and so false, end of file gives 0, a reset gives -1.
    // Unread reply bytes would therefore hide a close that follows them.
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Status 0 stands for no complete reply. Headers keep their order and their duplicates, so that
// count can show a header that was sent twice.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t count(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
    return n;
  }
  // Gives the first match, ignoring case. An absent header and an empty one both come back as "".
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
  }
};

// Splits a reply that was read up to the close. The body is everything after the blank line, taken
// as it came: no chunk decoding and no check against Content-Length.
Reply parse_reply(const std::string& raw) {
  Reply r;
  auto head_end = raw.find("\r\n\r\n");
  // An empty or cut-off head leaves the status at 0, which the oversized-request cases use to
  // expect a close without a reply.
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) return r;
  // "HTTP/1.1 " is 9 characters long, so in "HTTP/1.1 403 Forbidden" the three characters from
  // index 9 are 403.
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  // The line end of the last header is head_end itself, so pos then becomes head_end + 2 and the
  // loop stops before the body.
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = eol + 2;
  }
  r.body = raw.substr(head_end + 4);
  return r;
}

// Gives each test its own database and a Replay API serving on a background thread, with the token
// read from the file the API writes. ask opens a new connection for each request and returns the
// parsed reply.
class ReplayApiTest : public zembra::test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
    // Port 0 lets the system choose a free port; the real one is read back from the bound API.
    options_.port = 0;
    options_.token_file = home_.path() / "run" / diag::kReplayTokenFile;
    std::filesystem::create_directories(options_.token_file.parent_path());
    auto api = diag::ReplayApi::bind(pool_, options_);
    // A fatal failure here skips the test body, but gtest still runs TearDown, which is why that
    // checks api_ and serving_ before using them.
    ASSERT_TRUE(api) << api.error().message;
    api_ = *api;
    port_ = api_->port();
    // serve runs until stop is called, so it needs a thread of its own.
    serving_ = std::thread([this] { api_->serve(); });
    // Waits up to 5 s (500 times 10 ms) for the serving side to write the token. If the file never
    // appears, token_ stays empty and requests that need it are refused.
    for (int i = 0; i < 500 && !std::filesystem::exists(options_.token_file); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(options_.token_file);
    std::getline(in, token_);
  }
  // Stop must come before join, or join would wait for a serve that has no reason to return. A
  // test may have stopped and joined already; stop is then called a second time and the join is
  // skipped.
  void TearDown() override {
    if (api_) api_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Puts the target in unchanged. Each line in `extra` must bring its own CRLF, since the blank
  // line that ends the head follows directly.
  std::string request(std::string_view method, std::string_view target, std::optional<std::string> token,
                      std::string_view extra = "") {
    std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", method, target, port_);
    if (token) r += "Authorization: Bearer " + *token + "\r\n";
    r += extra;
    r += "\r\n";
    return r;
  }
  // The request does not ask for the connection to be closed, so this relies on the server closing
  // after its reply; otherwise read_all would wait out its 10 s.
  Reply ask(std::string_view method, std::string_view target, std::optional<std::string> token,
            std::string_view extra = "", const char* from = "127.0.0.1") {
    RawClient c(port_, from);
    c.send(request(method, target, std::move(token), extra));
    return parse_reply(c.read_all());
  }

  zembra::db::DbPool pool_;
  diag::ReplayApiOptions options_;
  std::shared_ptr<diag::ReplayApi> api_;
  std::thread serving_;
  int port_ = 0;
  std::string token_;
};

// The route table below expects this body with status 200, not 404.
const std::string kNotFound =
    R"({"endpoints":["GET /health","GET /v1/diagnostics/traces","GET /v1/diagnostics/trace/{trace_id}"],"error":"Not Found"})";

TEST(ReplayClientCheck, OnlyAddressTextsBeginning127AreServed) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.255.1.9", true}, {"127.", true},
      {"10.0.0.1", false}, {"::1", false},      {"", false},            {"127", false},
      {"::ffff:127.0.0.1", false}, {"128.0.0.1", false},
  };
  for (const auto& [address, allowed] : cases) EXPECT_EQ(diag::client_allowed(address), allowed) << address;
}

TEST_F(ReplayApiTest, RoutesTheRawTargetForEveryMethod) {
  ASSERT_EQ(token_.size(), 64u);
  // The stored id contains the literal characters %20, so the lookup by that target succeeds only
  // if the target is not percent-decoded; "a b" would not be found.
  obs::insert_trace(pool_, "a%20b", "s-escaped", "CHAT", "m");
  const std::string id = obs::start_trace(pool_, "s-1", "SEARCH", "qwen2.5:3b");
  struct Case {
    std::string method, target;
    bool with_token;
    int status;
    std::string body;  // exact, or "" when checked by `check`
    std::function<void(const json&)> check = nullptr;
  };
  // Paths match exactly, so a trailing slash or a query string leads to the not-found body. The
  // expected detail and list are read from the store here, before any request, so nothing may
  // write traces while the cases run.
  const std::vector<Case> cases = {
      {"GET", "/health", false, 200, R"({"status":"ok"})"},
      {"POST", "/health", false, 200, R"({"status":"ok"})"},
      {"PUT", "/health", false, 200, R"({"status":"ok"})"},
      {"DELETE", "/health", true, 200, R"({"status":"ok"})"},
      {"GET", "/health?x=1", true, 200, kNotFound},
      {"GET", "/health/", true, 200, kNotFound},
      {"GET", "/v1/diagnostics/traces/", true, 200, kNotFound},
      {"GET", "/", true, 200, kNotFound},
      {"GET", "/v1/diagnostics/trace/", true, 200, R"({"error":"trace not found","trace_id":""})"},
      {"GET", "/v1/diagnostics/trace/made-up", true, 200, R"({"error":"trace not found","trace_id":"made-up"})"},
      {"GET", "/v1/diagnostics/trace/a%20b", true, 200, "",
       [](const json& d) { EXPECT_EQ(d["trace"]["session_id"], "s-escaped"); }},
      {"POST", "/v1/diagnostics/trace/" + id, true, 200, diag::get_trace_detail(pool_, id)},
      {"GET", "/v1/diagnostics/traces", true, 200, diag::list_traces(pool_)},
      {"GET", "/v1/diagnostics/traces?limit=1", true, 200, kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = ask(c.method, c.target, c.with_token ? std::optional(token_) : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    // The count catches a reply that carries the header twice, which the lookup of the first match
    // alone would miss.
    EXPECT_EQ(r.count("Content-Type"), 1u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body);
    if (c.check) c.check(json::parse(r.body));
  }
}

TEST_F(ReplayApiTest, ForeignClientsAndMissingOrWrongTokensAreForbidden) {
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> token;
    const char* from;
    std::string extra{};
    int status;
  };
  std::string wrong = token_;
  // Changes one character to another hex digit, so length and alphabet stay right and only the
  // comparison of the value can refuse it.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // These cases connect from 127.x addresses only; other addresses are covered by the
  // client_allowed table above. In the "another scheme" case the token itself is right and only
  // the word Basic makes it fail.
  const std::vector<Case> cases = {
      {"no token", "/v1/diagnostics/traces", std::nullopt, "127.0.0.1", "", 403},
      {"wrong token", "/v1/diagnostics/traces", wrong, "127.0.0.1", "", 403},
      {"token cut short", "/v1/diagnostics/trace/x", token_.substr(0, 63), "127.0.0.1", "", 403},
      {"another scheme", "/v1/diagnostics/traces", std::nullopt, "127.0.0.1", "Authorization: Basic " + token_ + "\r\n", 403},
      {"no token on the not-found route", "/nope", std::nullopt, "127.0.0.1", "", 403},
      {"the right token from 127.0.0.2", "/v1/diagnostics/traces", token_, "127.0.0.2", "", 200},
      {"health from 127.0.0.2 without a token", "/health", std::nullopt, "127.0.0.2", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = ask("GET", c.target, c.token, c.extra, c.from);
    EXPECT_EQ(r.status, c.status);
    // A refusal is plain text, unlike the JSON that the routes return.
    if (c.status == 403) {
      EXPECT_EQ(r.body, "Forbidden");
      EXPECT_EQ(r.count("Content-Type"), 1u);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    }
  }
}

TEST_F(ReplayApiTest, OversizedRequestsAreRefusedAndTheServerAnswersOn) {
  struct Case {
    const char* name;
    std::string bytes;
    int status;  // 0: no reply expected, only the connection closed
  };
  const std::string big_header = "X-Fill: " + std::string(9000, 'a') + "\r\n";
  // Each chunk is 4096 bytes, written as hex 1000, and the total is rounded up to whole chunks. 80
  // * 1024 gives 20 chunks, or 81920 bytes, above the 65536 limit; 8192 gives 2. The zero chunk
  // ends the body.
  auto chunked = [](std::size_t total) {
    std::string s;
    for (std::size_t sent = 0; sent < total; sent += 4096) s += "1000\r\n" + std::string(4096, 'z') + "\r\n";
    return s + "0\r\n\r\n";
  };
  // 65537 is one byte over 64 KiB and no body follows, so that 413 has to come from the header
  // alone. A length that is not a number gets the same status.
  const std::vector<Case> cases = {
      {"head over 8 KiB", request("GET", "/health", std::nullopt, big_header), 400},
      {"request line over 8 KiB", request("GET", "/health?" + std::string(9000, 'q'), std::nullopt), 0},
      {"declared body over 64 KiB, nothing sent",
       request("POST", "/health", std::nullopt, "Content-Length: 65537\r\n"), 413},
      {"declared body that is not a number", request("POST", "/health", std::nullopt, "Content-Length: 12x\r\n"), 413},
      {"chunked body over 64 KiB",
       request("POST", "/health", std::nullopt, "Transfer-Encoding: chunked\r\n") + chunked(80 * 1024), 413},
      {"small chunked body", request("POST", "/health", std::nullopt, "Transfer-Encoding: chunked\r\n") + chunked(8192), 200},
      {"small declared body",
       request("POST", "/health", std::nullopt, "Content-Length: 5\r\n") + "hello", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    const auto start = Clock::now();
    client.send(c.bytes);
    // A read that timed out would take 4 s and fail the 3 s check below, so a status of 0 can pass
    // only when the server really closed the connection.
    Reply r = parse_reply(client.read_all(4s));
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"status":"ok"})");
    }
    // The next client is served as usual.
    EXPECT_EQ(ask("GET", "/health", std::nullopt).status, 200);
  }
}

TEST_F(ReplayApiTest, AClientThatDoesNotFinishItsRequestIsDroppedAfterFiveSeconds) {
  struct Case {
    const char* name;
    std::function<void(RawClient&, const std::atomic<bool>& done)> behave;
  };
  const std::vector<Case> cases = {
      {"silent", [](RawClient&, const std::atomic<bool>&) {}},
      {"one byte a second",
       [](RawClient& c, const std::atomic<bool>& done) {
         const std::string head = "GET /health HTTP/1.1\r\nX-Slow: ";
         // The head is never finished: after the prefix it sends 'a' without end. Data keeps
         // arriving every 700 ms, so a timeout that started again at each byte would never drop
         // this client; the limit has to cover the whole request.
         for (std::size_t i = 0; !done.load(); ++i) {
           c.send(std::string(1, i < head.size() ? head[i] : 'a'));
           std::this_thread::sleep_for(700ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the behaving thread, which loops until it reads true; it must be set before the
    // join or the join would not return.
    std::atomic<bool> done{false};
    RawClient slow(port_);
    std::thread behaving([&] { c.behave(slow, done); });
    std::this_thread::sleep_for(200ms);  // the slow connection is the one being served
    const auto start = Clock::now();
    // The server handles one connection at a time, so this request waits behind the slow one and
    // its waiting time shows when that one was dropped.
    Reply next = ask("GET", "/health", std::nullopt);
    const auto waited = Clock::now() - start;
    done = true;
    behaving.join();
    EXPECT_EQ(next.status, 200);
    // Five seconds for the drop and one for slack; the clock started about 200 ms after the slow
    // client connected.
    EXPECT_LT(waited, 5s + 1s);
    EXPECT_TRUE(slow.closed_by_server(1s));
  }
}

TEST_F(ReplayApiTest, TheTokenFileLivesWhileTheApiListensAndTheTokenIsNeverLogged) {
  struct stat st {};
  ASSERT_EQ(::stat(options_.token_file.c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also holds the file type. 0600 means
  // that just the owner can read or write the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(token_.size(), 64u);

  // A silent client holds the server; the end comes at once all the same.
  RawClient silent(port_);
  // Gives the server time to accept the silent client, so that stop has to break off a connection
  // being served and not just an idle wait.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  api_->stop();
  serving_.join();
  // Two seconds is well under the five-second limit for unfinished requests, so stop cannot simply
  // have waited for that limit.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(std::filesystem::exists(options_.token_file));

  // A second run: a new token, the listening line, and no token in any record.
  zembra::log::Capture logs;
  // Uses the same options and token path. The first file was just seen to be gone, so one that
  // appears now comes from the second run.
  auto again = diag::ReplayApi::bind(pool_, options_);
  ASSERT_TRUE(again);
  std::thread t([&] { (*again)->serve(); });
  for (int i = 0; i < 500 && !std::filesystem::exists(options_.token_file); ++i) std::this_thread::sleep_for(10ms);
  std::string second;
  std::getline(std::ifstream(options_.token_file) >> std::ws, second);
  (*again)->stop();
  // Joined before the records are read, so the lines written while serving and stopping are in
  // them.
  t.join();
  EXPECT_EQ(second.size(), 64u);
  EXPECT_NE(second, token_);
  bool listening = false;
  // The capture began before the second bind, so lines from bind, serve and stop are all searched
  // for the token.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.line.find(second), std::string::npos);
    if (r.message == fmt::format("[diagnostics] Replay API listening on http://127.0.0.1:{}", (*again)->port())) {
      listening = true;
      EXPECT_EQ(r.target, "zembra_desktop::diagnostics");
      EXPECT_EQ(r.level, zembra::log::Level::Info);
    }
  }
  EXPECT_TRUE(listening);
}

TEST_F(ReplayApiTest, APortAlreadyTakenGivesOneWarningAndNoServer) {
  zembra::log::Capture logs;
  diag::ReplayApiOptions taken = options_;
  taken.port = static_cast<std::uint16_t>(port_);  // held by the API of this test
  // A path of its own, because the fixture's running API already has its token file at the usual
  // one.
  taken.token_file = home_.path() / "other.token";
  const auto start = Clock::now();
  // Runs on the test's own thread, so it has to return by itself when the port is taken.
  diag::serve_replay_api(pool_, taken);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(std::filesystem::exists(taken.token_file));
  std::vector<zembra::log::Record> warnings;
  for (const auto& r : logs.records())
    if (r.target == "zembra_desktop::diagnostics") warnings.push_back(r);
  // Fatal, because the lines below index the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, zembra::log::Level::Warn);
  EXPECT_EQ(warnings[0].message, fmt::format("[diagnostics] Failed to bind 127.0.0.1:{} — Address already in use", port_));
}

}  // namespace
