// File requests from a peer: the organisation, the token, only the live documents this device indexed
// (opened once beneath their vault folder, no link followed), the program's own files, the receiver
// address, the size limit, at most two files sent at once; and the attacks of a hostile host on the LAN
// against the whole path (request, listener, QUIC push, receive folder).
#include <gmock/gmock.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "db/db_fixture.h"
#include "network/p2p.h"
#include "platform/log.h"
#include "support/run_task.h"
#include "sync_exchange/exchange_support.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::exchange_bytes;
using test::frame;

// The fixture's exchange and listener and the fetch in the attack test all use this organisation,
// and slow_holders derives its key from it. A push keyed with "org-guess" therefore stands for a
// host that lacks the key.
const std::string kRequestOrg = "org-1";
const std::string kNode = "node-here";
// 32 characters that are all hex digits, so it passes the token check that refuses 32 times 'z' in
// the first test.
const std::string kToken(32, 'c');

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on. An existing file is replaced. A link at `p` would be followed, so a link has
// to be removed first.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The sends a listener made, through a stand-in for the QUIC sender.
struct Sends {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, std::string>> done;  // receiver, name, bytes
  std::vector<std::string> tokens;
  bool hold = false;  // sends wait until released
  // Sends that have started and not yet recorded their bytes; a held send counts here, which is
  // how a test sees how many places are taken.
  int waiting = 0;
  std::function<void()> before_reading;  // runs once a send starts, before the file is read

  // The returned function keeps a bare pointer to this object, so Sends must outlive every send
  // started through it. The lambda is no coroutine itself: it hands everything to the static one
  // as parameters, which live in the coroutine frame and don't depend on the closure still
  // existing.
  tcp_sync::SendFile sender() {
    return [this](std::string to, std::string name, std::string token,
                  p2p::ChunkSource source) -> asio::awaitable<Result<std::uint64_t>> {
      return send(this, std::move(to), std::move(name), std::move(token), std::move(source));
    };
  }
  static asio::awaitable<Result<std::uint64_t>> send(Sends* self, std::string to, std::string name, std::string token,
                                                     p2p::ChunkSource source) {
    {
      // Locked in a block of its own so that the mutex is released before the first co_await; a
      // lock kept across a suspension would block the test thread that wants to clear `hold`.
      std::unique_lock lock(self->mu);
      ++self->waiting;
      self->cv.notify_all();
    }
    // Polls instead of waiting on `cv`, because a blocking wait would occupy a runtime thread.
    // Once `hold` is cleared, a held send goes on after about 10 ms at most.
    while (true) {
      {
        std::lock_guard lock(self->mu);
        if (!self->hold) break;
      }
      co_await platform::shared_runtime().sleep(10ms);
    }
    // Runs after the hold and before the first call of source(), the moment at which a test can
    // change the file on disk under a send that was already accepted.
    if (self->before_reading) self->before_reading();
    std::string data;
    // An empty chunk marks the end of the file. A read error ends the send with that error and
    // records nothing in `done`.
    for (;;) {
      auto chunk = source();
      if (!chunk) co_return std::unexpected(chunk.error());
      if (chunk->empty()) break;
      data.append(chunk->begin(), chunk->end());
    }
    // Both lists grow under one lock, so entry i of `tokens` belongs to entry i of `done`, and
    // wait_for wakes with the bytes already recorded.
    std::lock_guard lock(self->mu);
    --self->waiting;
    self->done.emplace_back(to, name, data);
    self->tokens.push_back(token);
    self->cv.notify_all();
    co_return static_cast<std::uint64_t>(data.size());
  }
  // Waits up to 5 s and answers false on timeout. `done` is never cleared, so `n` counts from the
  // start of the test: the swap attack waits for 2 and later for 3, not for 1 more.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return done.size() >= n; });
  }
};

// Runs a real listener over a vault folder in which almost every file breaks one rule. GoogleTest
// builds a new fixture for each test, so changes to the files, the rows or the exchange don't
// reach the next one.
class FileRequests : public test::DbTest {
 protected:
  // The members, the running listener among them, are ready before this body starts. The files,
  // the rows and the changed exchange only have to be in place before the first request.
  FileRequests() {
    std::filesystem::create_directories(vault_ / "sub");
    std::filesystem::create_directories(outside_);
    write_file(vault_ / "a.txt", "hello");
    // Exactly max_file_bytes as set below, and the next file is one byte more: 8192 is served and
    // 8193 is refused, which pins the limit as inclusive.
    write_file(vault_ / "at-limit.bin", std::string(8192, 'x'));
    write_file(vault_ / "over-limit.bin", std::string(8193, 'x'));
    write_file(vault_ / "zembra.db", "not for peers");
    write_file(vault_ / "unindexed.txt", "not a document");
    write_file(vault_ / "deleted.txt", "deleted document");
    write_file(vault_ / "theirs.txt", "another device's document");
    write_file(outside_ / "secret.txt", "secret");
    // Two ways out by a link: the file itself is a link here, while below a folder in the middle
    // of the path is one. Both paths begin with the vault folder, so comparing the path text alone
    // would let them through.
    std::filesystem::create_symlink(outside_ / "secret.txt", vault_ / "link.txt");
    std::filesystem::create_directories(vault_ / "linked");
    std::filesystem::create_symlink(outside_, vault_ / "linked" / "dir");
    EXPECT_TRUE(pool_.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {vault_.string()}));
    EXPECT_TRUE(pool_.execute("INSERT OR REPLACE INTO config (key, value) VALUES ('node_id', ?1)", {kNode}));
    // These all get a live row of this node, so a refusal can't come from a missing document.
    // "gone.txt" has a row but is never written, and "unindexed.txt" is left out on purpose.
    for (const char* name : {"a.txt", "at-limit.bin", "over-limit.bin", "zembra.db", "link.txt", "sub", "gone.txt",
                             "linked/dir/secret.txt"}) {
      index(vault_ / name);
    }
    index(vault_ / "deleted.txt", kNode, true);
    index(vault_ / "theirs.txt", "node-elsewhere");
    // Indexed although it lies outside the vault, so only the folder rule is left to refuse it.
    index(outside_ / "secret.txt");
    exchange_->self.node_id = kNode;  // (the exchange was made before the node id was stored)
    // Kept for the attack test, which needs files to really travel over QUIC.
    real_send_ = exchange_->send_file;
    exchange_->send_file = sends_.sender();
    exchange_->max_file_bytes = 8192;  // the stand-in for 500 MiB
  }
  tcp_sync::SendFile real_send_;

  // A documents row for `path`, indexed by `node`.
  void index(const std::filesystem::path& path, const std::string& node = kNode, bool deleted = false) {
    // The path goes in as given, neither resolved nor checked for existence, which is what makes
    // rows for links and for a missing file possible.
    EXPECT_TRUE(pool_.execute(
        "INSERT INTO documents (source_path, filename, indexed_by_node_id, is_deleted) VALUES (?1, ?2, ?3, ?4)",
        {path.string(), path.filename().string(), node, deleted ? 1 : 0}));
  }

  // Sends one request to the listener and returns the JSON of the answer. The defaults form a
  // valid request, so a test changes only the part it is about.
  std::string request(const std::string& path, const std::string& receiver = "0.0.0.0:5555",
                      const std::string& org = kRequestOrg, const std::string& token = kToken) {
    nlohmann::json body = {{"msg_type", "file_request"}, {"org_id", org}, {"receiver_addr", receiver},
                           {"source_path", path}};
    // An empty token leaves the field out, so the case without a token tests a missing field and
    // not an empty string.
    if (!token.empty()) body["token"] = token;
    auto bytes = exchange_bytes(listener_.port, frame(body.dump()));
    // Drops the four bytes in front of the JSON. Anything shorter, such as no answer at all, is
    // returned as it is and then fails the comparison.
    return bytes.size() >= 4 ? bytes.substr(4) : bytes;
  }

  // The order of these members matters: the exchange is made from the pool, and the listener from
  // both. Destruction runs backwards, so the listener goes first and `sends_`, to which the
  // installed sender points, outlives it.
  db::DbPool pool_ = open();
  std::filesystem::path vault_ = home_.path() / "vault";
  std::filesystem::path outside_ = home_.path() / "elsewhere";
  Sends sends_;
  std::shared_ptr<tcp_sync::Exchange> exchange_ = tcp_sync::make_exchange(kRequestOrg, pool_);
  // Holds the same Exchange object as the tests, which is why replacing send_file or
  // max_file_bytes there takes effect in the running listener.
  test::RunningListener listener_{kRequestOrg, pool_, {.exchange = exchange_}};
};

// Each case asks for one path and compares the whole answer, so a refusal for the wrong reason
// fails too. Most are plain "not shared", which doesn't tell the peer which rule applied; a
// missing file, a wrong receiver and an oversized file have reasons of their own.
TEST_F(FileRequests, AnsweredOnlyForSharedFilesToTheRequester) {
  struct Case {
    const char* what;
    std::string path;
    std::string receiver;
    std::string reply;     // "" = none
    std::string log_text;  // in a warn line ("" = none expected)
  };
  const std::string v = vault_.string();
  const std::string not_shared = R"({"ok":false,"reason":"not shared"})";
  const Case cases[] = {
      {"outside the vault folders (though indexed)", (outside_ / "secret.txt").string(), "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"a file of a vault folder that is not a document", v + "/unindexed.txt", "0.0.0.0:5555", not_shared,
       "not shared"},
      {"a deleted document", v + "/deleted.txt", "0.0.0.0:5555", not_shared, "not shared"},
      {"another device's document", v + "/theirs.txt", "0.0.0.0:5555", not_shared, "not shared"},
      {"through a linked folder inside the vault folder", v + "/linked/dir/secret.txt", "0.0.0.0:5555", not_shared,
       "not shared"},
      {"a document gone from the disk", v + "/gone.txt", "0.0.0.0:5555", R"({"ok":false,"reason":"file not found"})",
       "file_request open '" + v + "/gone.txt': No such file or directory"},
      {"through a link out of a vault folder", v + "/link.txt", "0.0.0.0:5555", R"({"ok":false,"reason":"not shared"})",
       "not shared"},
      {"climbing out with ..", v + "/../elsewhere/secret.txt", "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"the program's database inside a vault folder", v + "/zembra.db", "0.0.0.0:5555",
       R"({"ok":false,"reason":"not shared"})", "not shared"},
      {"a foreign receiver", v + "/a.txt", "10.1.2.3:5555", R"({"ok":false,"reason":"receiver mismatch"})",
       "file_request receiver 10.1.2.3:5555 is not the requester 127.0.0.1"},
      {"a receiver without a port", v + "/a.txt", "0.0.0.0", R"({"ok":false,"reason":"receiver mismatch"})", ""},
      {"a folder", v + "/sub", "0.0.0.0:5555", not_shared, "not shared"},
      {"one byte over the limit", v + "/over-limit.bin", "0.0.0.0:5555", R"({"ok":false,"reason":"file too large"})",
       "file_request: '" + v + "/over-limit.bin' exceeds 500 MB limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that a "not shared" line logged for an earlier case can't
    // satisfy this one.
    log::Capture cap;
    EXPECT_EQ(request(c.path, c.receiver), c.reply);
    if (!c.log_text.empty()) {
      // The log line may arrive after the answer, so it is polled for up to 200 times 10 ms, which
      // is 2 s.
      for (int i = 0; i < 200 && !cap.contains(c.log_text); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(cap.contains(c.log_text));
    }
  }
  // Without a token of 32 hex digits nothing is served.
  for (const std::string token : {std::string(), std::string("abc"), std::string(32, 'z')}) {
    // The path and receiver are ones that get served in the next test, so only the token can be
    // the cause: missing, hex but too short, and the right length but not hex.
    EXPECT_EQ(request(v + "/a.txt", "0.0.0.0:5555", kRequestOrg, token), R"({"ok":false,"reason":"no token"})");
  }
  // A send runs apart from the answer, so one started by mistake gets a moment to be recorded
  // before the list is checked.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(sends_.mu);
  EXPECT_TRUE(sends_.done.empty());
}

TEST_F(FileRequests, ServedFileGoesToTheRequestingAddress) {
  log::Capture cap;
  EXPECT_EQ(request(vault_.string() + "/a.txt"), R"({"filename":"a.txt","ok":true})");
  EXPECT_EQ(request(vault_.string() + "/at-limit.bin", "127.0.0.1:6000"), R"({"filename":"at-limit.bin","ok":true})");
  ASSERT_TRUE(sends_.wait_for(2));
  std::lock_guard lock(sends_.mu);
  EXPECT_EQ(sends_.tokens, (std::vector<std::string>{kToken, kToken}));
  // The two sends run independently and may finish in either order. The token check above needs no
  // such care, since both tokens are equal.
  EXPECT_THAT(sends_.done,
              ::testing::UnorderedElementsAre(std::make_tuple("127.0.0.1:5555", "a.txt", "hello"),
                                              std::make_tuple("127.0.0.1:6000", "at-limit.bin", std::string(8192, 'x'))));
  for (int i = 0; i < 200 && !cap.contains("[tcp_sync] file_request: pushed 'a.txt' (5 bytes) to 127.0.0.1:5555"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cap.contains("[tcp_sync] file_request: pushed 'a.txt' (5 bytes) to 127.0.0.1:5555"));
}

// A place is taken before the answer and kept until the send ends. With both sends held, the first
// two requests are still answered, while the third gets no answer until a place is free.
TEST_F(FileRequests, AtMostTwoFilesAreHeldAtOnce) {
  {
    std::lock_guard lock(sends_.mu);
    sends_.hold = true;
  }
  const std::string path = vault_.string() + "/a.txt";
  auto first = std::async(std::launch::async, [&] { return request(path); });
  auto second = std::async(std::launch::async, [&] { return request(path); });
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // The third waits for a place before it reads the file and answers.
  auto third = std::async(std::launch::async, [&] { return request(path); });
  // A timeout is the wanted result here: half a second without an answer shows that the third
  // request is queued.
  EXPECT_EQ(third.wait_for(500ms), std::future_status::timeout);
  {
    std::lock_guard lock(sends_.mu);
    // Two and not three: the queued request has not reached the sender.
    EXPECT_EQ(sends_.waiting, 2);
    sends_.hold = false;
  }
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), R"({"filename":"a.txt","ok":true})");
  // Counts all three sends, so the queued one was carried out and not merely answered.
  EXPECT_TRUE(sends_.wait_for(3));
}


// ---- a hostile host on the LAN (127.0.0.9) against the whole path: this node (127.0.0.2) requests files
// from the peer's listener (127.0.0.1), which pushes them over QUIC with the real sender.

const auto kHostileAddress = asio::ip::make_address_v4("127.0.0.9");
const auto kRequester = asio::ip::make_address_v4("127.0.0.2");

// Sorted because a directory iterator gives no fixed order. Every entry is listed, so a leftover
// temporary file would show up as well.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that can't be opened reads as an empty string, so callers compare with contents that are
// not empty.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A push from the hostile host.
Result<void> hostile_push(std::uint16_t port, const std::string& org, const std::string& name, const std::string& content,
                          const std::string& token = "") {
  p2p::SendOptions o;
  o.key = p2p::transfer_key(org);
  o.token = token;
  o.local_address = kHostileAddress;
  o.credit_timeout = 2s;
  return test::run_task(p2p::send_file(o, "127.0.0.2:" + std::to_string(port), name,
                                       std::vector<std::uint8_t>(content.begin(), content.end())));
}

// `n` connections from the hostile host (holding the key), each trickling one byte every 100 ms into a
// stream for `span`; answers {connected, cut off before the span ended}.
std::pair<int, int> slow_holders(std::uint16_t port, int n, std::chrono::milliseconds span) {
  auto strand = asio::make_strand(platform::shared_runtime().executor());
  // The lambda captures nothing and takes its values as parameters, so they are kept in the
  // coroutine frame across each suspension.
  auto task = [](quic::Strand strand, std::uint16_t port, int n,
                 std::chrono::milliseconds span) -> asio::awaitable<std::pair<int, int>> {
    std::vector<std::pair<std::shared_ptr<quic::Connection>, std::int64_t>> held;
    for (int i = 0; i < n; ++i) {
      quic::ClientOptions o;
      o.server_name = p2p::kServerName;
      o.psk = p2p::transfer_key(kRequestOrg);
      o.local_address = kHostileAddress;
      o.handshake_timeout = 2s;
      const asio::ip::udp::endpoint server(kRequester, port);  // outlives the call
      auto op = quic::connect(strand, server, o);
      auto c = co_await std::move(op);
      // A connection that was refused is skipped, so the first number returned can be lower than
      // `n`.
      if (!c) continue;
      auto sid = (*c)->open_uni_stream();
      if (sid) held.emplace_back(*c, *sid);
    }
    const auto end = std::chrono::steady_clock::now() + span;
    std::set<std::size_t> cut;
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (cut.contains(i)) continue;
        auto op = held[i].first->write(held[i].second, {0});
        // A failed write or a closed connection counts as cut off. Its index goes into the set, so
        // it is counted once and not written to again.
        if (!co_await std::move(op) || held[i].first->closed()) cut.insert(i);
      }
      asio::steady_timer t(strand, 100ms);
      // as_tuple delivers a timer error as a value instead of throwing it out of the coroutine.
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    for (auto& [c, sid] : held) {
      auto op = c->close(0, "done");
      co_await std::move(op);
    }
    co_return std::make_pair(static_cast<int>(held.size()), static_cast<int>(cut.size()));
  };
  // Blocks the calling thread until the span is over, so it is called from a thread of its own and
  // not from the runtime that has to run the task.
  return asio::co_spawn(strand, task(strand, port, n, span), asio::use_future).get();
}

// The attacks run in order against one receive server and one folder. Each that replaces send_file
// puts the real sender back at its end, because the next one relies on it.
TEST_F(FileRequests, AttacksFromAHostileHostFail) {
  const std::filesystem::path recv = home_.path() / "zembra_p2p_recv";
  p2p::P2pServerState state;
  // Does the requesting node's whole part: asks the listener for the file, waits for the push and
  // returns the path of the received file or an error.
  auto fetch = [&](const std::string& name) {
    p2p::FileRequestContext c;
    // Answers with the test's listener whatever node is asked for.
    c.find_peer = [port = listener_.port](const std::string&) -> Result<std::optional<records::SyncPeer>> {
      records::SyncPeer peer;
      peer.host_addr = "127.0.0.1";
      peer.port = port;
      return peer;
    };
    c.org_id = [] { return kRequestOrg; };
    c.self_node_id = "node-there";
    c.receive_folder = recv;
    c.wait = 5s;
    c.poll = 20ms;
    c.local_address = kRequester;
    c.server.bind_address = kRequester;
    c.server.limits.handshake = 1s;
    // Shortened so that the deadline for the head of a stream passes well within the 2.5 s for
    // which the slow holders trickle bytes.
    c.server.limits.stream_head = 1s;
    c.server.limits.rate_period = 1s;
    return test::run_task(p2p::request_file_from_peer(state, c, kNode, (vault_ / name).string()));
  };
  // Reads the port from the stored address, the digits after the last colon. The entry exists only
  // once a first fetch has started the server.
  auto receive_port = [&] {
    std::lock_guard lock(state.mu);
    const std::string addr = state.request_servers.begin()->second;
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  };
  exchange_->send_file = real_send_;
  auto first = fetch("a.txt");  // starts the receive folder's server
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(read_all(*first), "hello");
  const std::uint16_t port = receive_port();

  // An ASSERT inside `run` leaves only that lambda, so the attacks after a failed one still run.
  struct Attack {
    const char* what;
    std::function<void()> run;
  };
  const Attack attacks[] = {
      {"16 slow QUIC holders while a real transfer succeeds",
       [&] {
         auto holders = std::async(std::launch::async, [&] { return slow_holders(port, 16, 2500ms); });
         // Gives the holders time to connect, so that the transfer starts while they occupy the
         // server.
         std::this_thread::sleep_for(200ms);
         auto got = fetch("a.txt");
         ASSERT_TRUE(got) << got.error().message;
         EXPECT_EQ(read_all(*got), "hello");
         auto [connected, cut] = holders.get();
         EXPECT_LE(connected, static_cast<int>(p2p::kMaxConnectionsPerAddress));
         EXPECT_EQ(cut, connected);  // every holder dropped at the head's deadline
       }},
      {"an unrequested push, with and without the key",
       [&] {
         // Three variants: the right key without a token, a wrong key, and the right key with a
         // token of the right length that belongs to no request. Knowing the key is therefore not
         // enough to place a file.
         EXPECT_FALSE(hostile_push(port, kRequestOrg, "pushed.txt", "unasked"));
         EXPECT_FALSE(hostile_push(port, "org-guess", "pushed.txt", "unasked"));
         EXPECT_FALSE(hostile_push(port, kRequestOrg, "pushed.txt", "unasked", std::string(32, '0')));
         EXPECT_FALSE(std::filesystem::exists(recv / "pushed.txt"));
       }},
      {"a planted file while a request waits",
       [&] {
         // The peer's push is late; meanwhile the hostile host plants the awaited name.
         exchange_->send_file = [this](std::string to, std::string name, std::string token, p2p::ChunkSource src) {
           return [](tcp_sync::SendFile real, std::string to, std::string name, std::string token,
                     p2p::ChunkSource src) -> asio::awaitable<Result<std::uint64_t>> {
             // The real push starts after 600 ms and the planted one after 200 ms, so the planted
             // file arrives while the request is still waiting for that very name.
             co_await platform::shared_runtime().sleep(600ms);
             auto op = real(std::move(to), std::move(name), std::move(token), std::move(src));
             co_return co_await std::move(op);
           }(real_send_, std::move(to), std::move(name), std::move(token), std::move(src));
         };
         auto planter = std::async(std::launch::async, [&] {
           std::this_thread::sleep_for(200ms);
           return hostile_push(port, kRequestOrg, "at-limit.bin", "planted");
         });
         auto got = fetch("at-limit.bin");
         EXPECT_FALSE(planter.get());
         ASSERT_TRUE(got) << got.error().message;
         // The received bytes are the peer's 8192 characters and not "planted", so the refused
         // push neither ended the wait nor left its contents behind.
         EXPECT_EQ(read_all(*got), std::string(8192, 'x'));
         exchange_->send_file = real_send_;
       }},
      {"the 300-byte name",
       [&] {
         // Uses a server and folder of its own, which keeps this case out of the final listing of
         // the shared receive folder.
         test::TempDir user;
         p2p::P2pServerState user_state;
         auto addr = p2p::p2p_start_server(user_state, p2p::transfer_key(kRequestOrg), user.path().string());
         ASSERT_TRUE(addr);
         p2p::SendOptions o;
         o.key = p2p::transfer_key(kRequestOrg);
         auto sent = test::run_task(p2p::send_file(o, "127.0.0.1:" + addr->substr(8), std::string(300, 'n'), {'x'}));
         ASSERT_FALSE(sent);
         EXPECT_EQ(sent.error().message,
                   "P2P: receiver refused the file: the file name is too long for the receiver's file system");
         // An empty folder shows that the refusal left no partial or temporary file.
         EXPECT_EQ(listing(user.path()), std::vector<std::string>{});
       }},
      {"the link swapped during a file request",
       [&] {
         exchange_->send_file = sends_.sender();
         write_file(vault_ / "swap.txt", "vault text");
         index(vault_ / "swap.txt");
         {
           std::lock_guard lock(sends_.mu);
           sends_.hold = true;
         }
         // Two requests hold both places; the third passes every check while the file is still a file,
         // then waits for a place; the link appears meanwhile.
         const std::string a = vault_.string() + "/a.txt", swap = vault_.string() + "/swap.txt";
         auto r1 = std::async(std::launch::async, [&] { return request(a); });
         auto r2 = std::async(std::launch::async, [&] { return request(a); });
         ASSERT_EQ(r1.wait_for(5s), std::future_status::ready);
         ASSERT_EQ(r2.wait_for(5s), std::future_status::ready);
         auto r3 = std::async(std::launch::async, [&] { return request(swap); });
         // Time for the third request to pass its first checks and reach the queue before the file
         // is replaced.
         std::this_thread::sleep_for(200ms);
         std::filesystem::remove(vault_ / "swap.txt");
         std::filesystem::create_symlink(outside_ / "secret.txt", vault_ / "swap.txt");
         {
           std::lock_guard lock(sends_.mu);
           sends_.hold = false;
         }
         // The refusal shows that the path is judged again once a place is free; a result kept
         // from before the wait would have let the link through.
         EXPECT_EQ(r3.get(), R"({"ok":false,"reason":"not shared"})");
         // Swapped after the file was opened: the opened file's bytes go, not the link's. (The two held
         // sends end first, so the swap below happens in this request's send alone.)
         ASSERT_TRUE(sends_.wait_for(2));
         // Removes the link itself, not its target. Without this the write below would follow the
         // link and overwrite secret.txt.
         std::filesystem::remove(vault_ / "swap.txt");
         write_file(vault_ / "swap.txt", "vault text");
         sends_.before_reading = [&] {
           // A rename leaves an open file readable under its new name, so a sender that reads from
           // its open handle still gets "vault text", while one that opened the path again would
           // get "secret".
           std::filesystem::rename(vault_ / "swap.txt", vault_ / "swap.old");
           std::filesystem::create_symlink(outside_ / "secret.txt", vault_ / "swap.txt");
         };
         EXPECT_EQ(request(swap), R"({"filename":"swap.txt","ok":true})");
         // Three in all: the two held sends and this one. The refused request added none.
         ASSERT_TRUE(sends_.wait_for(3));
         std::lock_guard lock(sends_.mu);
         sends_.before_reading = nullptr;
         for (const auto& [to, name, bytes] : sends_.done) {
           EXPECT_NE(bytes, "secret");
           if (name == "swap.txt") EXPECT_EQ(bytes, "vault text");
         }
         exchange_->send_file = real_send_;
       }},
      {"an unindexed file in a vault folder requested",
       [&] {
         auto got = fetch("unindexed.txt");
         ASSERT_FALSE(got);
         // The peer's reason is passed on in the error, which shows that the refusal came from its
         // listener and not from a timeout here.
         EXPECT_EQ(got.error().message, "peer rejected request: not shared");
         EXPECT_FALSE(std::filesystem::exists(recv / "unindexed.txt"));
       }},
  };
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.what);
    attack.run();
  }
  // A document the peer lost from its disk: the user is told so.
  auto gone = fetch("gone.txt");
  ASSERT_FALSE(gone);
  // The peer's "file not found" is turned into a sentence for the user, unlike "not shared", which
  // is passed on as it came.
  EXPECT_EQ(gone.error().message, "The other device no longer has this file.");
  // Nothing but the requested files in the receive folder, and no temporary file left.
  EXPECT_EQ(listing(recv), (std::vector<std::string>{"a.txt", "at-limit.bin"}));
}

// receiver_for gives the address to push to, or nothing when the given one doesn't belong to the
// requester.
TEST(ReceiverAddress, UnspecifiedHostBecomesTheRequester) {
  const auto v4 = asio::ip::make_address("192.168.1.7");
  const auto v6 = asio::ip::make_address("fe80::1");
  // An IPv4 address in its IPv6-mapped form must count as the same host as the plain one, here
  // 192.168.1.7.
  const auto mapped = asio::ip::make_address("::ffff:192.168.1.7");
  struct Case {
    std::string given;
    asio::ip::address peer;
    std::optional<std::string> want;
  };
  // An unspecified host of either family takes the peer's address, and an IPv6 result is put in
  // brackets. Another host, a host name, an empty port and 70000, which is above the highest port
  // 65535, all give nothing.
  const Case cases[] = {
      {"0.0.0.0:7000", v4, "192.168.1.7:7000"},
      {"[::]:7000", v4, "192.168.1.7:7000"},
      {"192.168.1.7:7000", v4, "192.168.1.7:7000"},
      {"192.168.1.7:7000", mapped, "192.168.1.7:7000"},
      {"192.168.1.8:7000", v4, std::nullopt},
      {"0.0.0.0:7000", v6, "[fe80::1]:7000"},
      {"[fe80::1]:7000", v6, "[fe80::1]:7000"},
      {"host.example:7000", v4, std::nullopt},
      {"0.0.0.0:70000", v4, std::nullopt},
      {"0.0.0.0:", v4, std::nullopt},
      {"garbage", v4, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(tcp_sync::receiver_for(c.given, c.peer), c.want);
  }
}

}  // namespace
}  // namespace zembra
