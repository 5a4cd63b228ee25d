// The file request to a peer: the peer map, the receive folder's server, the request frame with its
// one-time token, the reply's rules and limits, and the wait for the token's file, against a stand-in peer on
// the sync transport's frames (inside the organisation's channel) that pushes with the real QUIC sender.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "network/p2p.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "support/channel_peer.h"
#include "support/run_task.h"
#include "support/test_env.h"
#include "tcp_sync/frame.h"

namespace {

namespace fs = std::filesystem;
namespace p2p = zembra::p2p;
using asio::ip::tcp;
using zembra::Result;
using zembra::records::SyncPeer;
using zembra::test::read_file;
using zembra::test::run_task;
using zembra::test::TempDir;
using zembra::test::write_file;

// What the stand-in peer does with the one request it takes.
struct Behaviour {
  std::optional<std::string> reply;  // nullopt: close without a reply
  std::string push_name;             // non-empty: push this file after the reply
  std::string push_content;
  zembra::platform::ManualClock* push_after_clock = nullptr;  // push only once this clock passed 31 s
  bool push_refused = false;  // the push is expected to be refused
  bool silent = false;        // reads the request and then says nothing for 2 s
};

// A stand-in peer on 127.0.0.1 with an ephemeral port: takes one connection, records the request body.
class StandInPeer {
 public:
  explicit StandInPeer(Behaviour b) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    std::thread([this, b = std::move(b)] { serve(b); }).detach();
  }
  ~StandInPeer() { wait_done(); }
  void wait_done() { finished_.wait_for(std::chrono::seconds(60)); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string request() { return request_.get_future().get(); }

 private:
  void serve(Behaviour b) {
    tcp::socket raw(io_);
    acceptor_.accept(raw);
    const std::string peer_ip = raw.remote_endpoint().address().to_string();
    auto s = zembra::test::ChannelConn::accept(io_, std::move(raw), "org-1", "peer-1");
    if (!s) {
      request_.set_value("ERR:handshake");
      done_.set_value();
      return;
    }
    auto body = s->read_frame();
    std::string text = body ? *body : "ERR:no frame";
    request_.set_value(text);
    if (b.silent) std::this_thread::sleep_for(std::chrono::seconds(2));
    if (b.reply) (void)s->write(zembra::test::frame_bytes(*b.reply));
    s->close();
    if (!b.push_name.empty()) {
      if (b.push_after_clock != nullptr) {
        while (b.push_after_clock->steady_now() < started_ + std::chrono::seconds(31)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      // The push goes to the requesting connection's own address, at the port of "receiver_addr".
      auto req = nlohmann::json::parse(text);
      std::string receiver = req["receiver_addr"];
      std::string to = peer_ip + receiver.substr(receiver.rfind(':'));
      p2p::SendOptions o;
      o.key = p2p::transfer_key("org-1");
      o.token = req["token"];
      auto r = run_task(p2p::send_file(o, to, b.push_name, {b.push_content.begin(), b.push_content.end()}));
      if (b.push_refused) {
        EXPECT_FALSE(r);
      } else {
        EXPECT_TRUE(r) << r.error().message;
      }
    }
    done_.set_value();
  }

 public:
  zembra::platform::Clock::SteadyTime started_{};  // the request's start on the test clock

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<std::string> request_;
  std::promise<void> done_;
  std::shared_future<void> finished_ = done_.get_future().share();
};

p2p::FileRequestContext context(const fs::path& recv, std::map<std::string, SyncPeer> peers,
                                zembra::platform::Clock* clock = nullptr) {
  p2p::FileRequestContext c;
  c.find_peer = [peers](const std::string& id) -> Result<std::optional<SyncPeer>> {
    auto it = peers.find(id);
    if (it == peers.end()) return std::nullopt;
    return it->second;
  };
  c.org_id = [] { return std::string("org-1"); };
  c.self_node_id = "node-here";
  c.receive_folder = recv;
  c.clock = clock;
  c.reply_limit = std::chrono::milliseconds(500);
  return c;
}

SyncPeer peer_at(std::optional<std::string> host, std::optional<std::int64_t> port) {
  SyncPeer p;
  p.node_id = "peer-1";
  p.org_id = "org-1";
  p.host_addr = std::move(host);
  p.port = port;
  return p;
}

TEST(FileRequest, PeerRepliesAndPushes) {
  struct Case {
    const char* what;
    Behaviour behaviour;
    std::string result;  // "PATH:" name, or the error text
  };
  const Case cases[] = {
      {"ok, then a push", {R"({"filename":"q3.pdf","ok":true})", "q3.pdf", "quarter"}, "PATH:q3.pdf"},
      {"file too large", {R"({"ok":false,"reason":"file too large"})"}, "peer rejected request: file too large"},
      {"org mismatch", {R"({"ok":false,"reason":"org mismatch"})"}, "peer rejected request: org mismatch"},
      {"not shared", {R"({"ok":false,"reason":"not shared"})"}, "peer rejected request: not shared"},
      {"receiver mismatch", {R"({"ok":false,"reason":"receiver mismatch"})"},
       "peer rejected request: receiver mismatch"},
      {"no reason", {R"({"ok":false})"}, "peer rejected request: unknown"},
      {"ok not a boolean", {R"({"ok":"true"})"}, "peer rejected request: unknown"},
      {"not JSON", {"not json"}, "peer rejected request: unknown"},
      {"closed without a reply", {std::nullopt}, "read frame len: early eof"},
      {"the file is gone there", {R"({"ok":false,"reason":"file not found"})"},
       "The other device no longer has this file."},
      {"silent past the reply limit", {R"({"ok":true})", "", "", nullptr, false, true}, "no reply from the peer within 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    const fs::path recv = home / "zembra_p2p_recv";
    StandInPeer peer(c.behaviour);
    p2p::P2pServerState state;
    auto r = run_task(p2p::request_file_from_peer(
        state, context(recv, {{"peer-1", peer_at("127.0.0.1", peer.port())}}), "peer-1", "C:\\reports\\q3.pdf"));
    if (c.result.starts_with("PATH:")) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, (recv / c.result.substr(5)).string());
      EXPECT_EQ(read_file(*r), c.behaviour.push_content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.result);
    }
    // The request: sorted keys, compact, the path exactly as given, this node's receive-folder server, a
    // token of 32 hex digits.
    auto req = peer.request();
    auto port = p2p::server_addr(state).substr(8);
    const std::string head = R"({"msg_type":"file_request","org_id":"org-1","receiver_addr":"0.0.0.0:)" + port +
                             R"(","source_path":"C:\\reports\\q3.pdf","token":")";
    ASSERT_EQ(req.size(), head.size() + 32 + 2) << req;
    EXPECT_EQ(req.substr(0, head.size()), head);
    EXPECT_EQ(req.substr(head.size() + 32), R"("})");
    EXPECT_EQ((fs::status(recv).permissions() & fs::perms::all), fs::perms::owner_all);
  }
}

TEST(FileRequest, PeerMapFailures) {
  TempDir home;
  p2p::P2pServerState state;
  auto ctx = context(home / "recv", {{"peer-1", peer_at(std::nullopt, 47321)}});
  auto missing = run_task(p2p::request_file_from_peer(state, ctx, "peer-9", "a.txt"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "peer 'peer-9' not currently reachable on LAN");
  auto no_host = run_task(p2p::request_file_from_peer(state, ctx, "peer-1", "a.txt"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().message, "peer has no host address");
  EXPECT_EQ(p2p::server_addr(state), "");  // nothing started

  // An unusable receive folder (a file in its place).
  write_file(home / "blocked", "x");
  auto blocked = run_task(p2p::request_file_from_peer(
      state, context(home / "blocked", {{"peer-1", peer_at("127.0.0.1", 1)}}), "peer-1", "a.txt"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "create recv dir: Not a directory");
}

TEST(FileRequest, ConnectFailureNamesHostAndPort) {
  TempDir home;
  // A port that was just free: bind, note, close.
  std::uint16_t port;
  {
    tcp::acceptor a(zembra::platform::shared_runtime().executor(),
                    tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  p2p::P2pServerState state;
  auto r = run_task(p2p::request_file_from_peer(
      state, context(home / "recv", {{"peer-1", peer_at("127.0.0.1", port)}}), "peer-1", "a.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// The server on the receive folder is reused; a server on another folder is not, and the recorded
// address stays the user's.
TEST(FileRequest, ReceiveFolderServerIsReusedAndUserServerKept) {
  TempDir home, user;
  const fs::path recv = home / "recv";
  p2p::P2pServerState state;
  auto user_addr = p2p::p2p_start_server(state, p2p::transfer_key("org-1"), user.path().string());
  ASSERT_TRUE(user_addr);
  std::string first_receiver;
  for (int round = 0; round < 2; ++round) {
    StandInPeer peer({R"({"ok":true})", "r.txt", "round" + std::to_string(round)});
    auto r = run_task(p2p::request_file_from_peer(
        state, context(recv, {{"peer-1", peer_at("127.0.0.1", peer.port())}}), "peer-1", "/x/r.txt"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(recv / "r.txt"), "round" + std::to_string(round));  // a new file each time
    auto receiver = nlohmann::json::parse(peer.request())["receiver_addr"].get<std::string>();
    EXPECT_NE(receiver, *user_addr);
    if (round == 0) first_receiver = receiver;
    else EXPECT_EQ(receiver, first_receiver);
  }
  EXPECT_EQ(p2p::server_addr(state), *user_addr);
  EXPECT_FALSE(fs::exists(user / "r.txt"));
}

// A file already there does not count; a push after the wait is refused (its token was withdrawn).
TEST(FileRequest, StaleFileAndLatePush) {
  TempDir home;
  const fs::path recv = home / "recv";
  fs::create_directories(recv);
  write_file(recv / "late.txt", "stale");
  zembra::platform::ManualClock clock;
  Behaviour b{R"({"ok":true})", "late.txt", "fresh"};
  b.push_after_clock = &clock;
  b.push_refused = true;
  StandInPeer peer(b);
  peer.started_ = clock.steady_now();
  p2p::P2pServerState state;
  auto r = run_task(p2p::request_file_from_peer(
      state, context(recv, {{"peer-1", peer_at("127.0.0.1", peer.port())}}, &clock), "peer-1", "late.txt"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "'late.txt' did not arrive within 30 s: the peer accepted the request, but no transfer of it reached this "
            "device's file server (the peer could not send it, or this device refused the connection)");
  clock.advance(std::chrono::seconds(2));  // the stand-in now pushes, and is refused
  peer.wait_done();
  EXPECT_EQ(read_file(recv / "late.txt"), "stale");
  // The wait looked every 500 ms for 30 s.
  auto sleeps = clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), std::chrono::milliseconds(500));
  EXPECT_EQ(sleeps.size(), 60u);
}

}  // namespace
