#include "network/p2p.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "network/channel/channel.h"
#include "network/channel/statement.h"
#include "platform/runtime.h"
#include "tcp_sync/frame.h"
#include "util/hex.h"
#include "util/org_key.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::p2p {

using asio::ip::udp;
namespace fs = std::filesystem;

namespace {

// The most one read of a received stream takes (what is buffered, up to this) and hands to the file.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr std::size_t kSendChunk = 256 * 1024;
constexpr const char* kPartPrefix = ".zembra-recv-";
constexpr const char* kPartSuffix = ".part";

// Why a receiver stopped a stream (the STOP_SENDING code), and what its sender then reports.
enum Refusal : std::uint64_t {
  kMalformed = 0,
  kNotRequested = 1,
  kNameTooLong = 2,
  kFolderFull = 3,
  kTooLarge = 4,
  kCannotStore = 5,
  kTooSlow = 6,
};
std::string refusal_text(std::uint64_t code) {
  switch (code) {
    case kNotRequested: return "the file was not requested";
    case kNameTooLong: return "the file name is too long for the receiver's file system";
    case kFolderFull: return "the receiving folder is full";
    case kTooLarge: return "the file is too large";
    case kCannotStore: return "the receiver cannot store the file";
    case kTooSlow: return "the transfer was too slow";
    default: return "the receiver refused the stream";
  }
}

std::string os_error(int err) { return std::strerror(err); }

// "IP:port" with an IPv4 address, or "[IPv6]:port"; no name lookup.
std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  if (value > 65535) return std::nullopt;
  asio::error_code ec;
  asio::ip::address addr;
  if (text.front() == '[') {
    auto v6 = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v6;
  } else {
    auto v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return std::nullopt;
    addr = v4;
  }
  return udp::endpoint(addr, static_cast<std::uint16_t>(value));
}


// ---- the receiver's file: a temporary name in the destination folder, renamed on a clean end

struct TempFile {
  int dir = -1;
  int fd = -1;
  std::string name;
  ~TempFile() { discard(); }
  void discard() {
    if (fd >= 0) ::close(fd);
    if (dir >= 0 && !name.empty()) ::unlinkat(dir, name.c_str(), 0);
    if (dir >= 0) ::close(dir);
    fd = dir = -1;
    name.clear();
  }
};

Result<std::shared_ptr<TempFile>> create_temp(const fs::path& folder) {
  auto t = std::make_shared<TempFile>();
  t->dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (t->dir < 0) return fail(os_error(errno));
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = kPartPrefix + util::to_hex(util::random_bytes(8)) + kPartSuffix;
    int fd = ::openat(t->dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      t->fd = fd;
      t->name = std::move(name);
      return t;
    }
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

Result<void> write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return fail("write zero");
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// "name (2).ext" for the n-th free name after `name`.
std::string numbered(const std::string& name, int n) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  return fmt::format("{} ({}){}", stem, n, ext);
}

// Syncs the file to disk, closes it and gives it its name: `final_name`, replacing what has that name
// (`replace`), or else the first free one of final_name, "stem (1).ext", "stem (2).ext", ... Answers the
// name given.
Result<std::string> commit(TempFile& t, const std::string& final_name, bool replace) {
  int fd = std::exchange(t.fd, -1);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  if (::close(fd) != 0) return fail(os_error(errno));
  std::string given = final_name;
  if (replace) {
    if (::renameat(t.dir, t.name.c_str(), t.dir, given.c_str()) != 0) return fail(os_error(errno));
  } else {
    for (int n = 1;; ++n) {
      if (::renameat2(t.dir, t.name.c_str(), t.dir, given.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST || n > 999) return fail(os_error(errno));
      given = numbered(final_name, n);
      if (given.size() > kMaxStoredNameBytes) return fail(os_error(ENAMETOOLONG));
    }
  }
  t.name.clear();
  (void)::fsync(t.dir);
  ::close(std::exchange(t.dir, -1));
  return given;
}

// The bytes of the regular files directly in `folder`.
std::uint64_t folder_usage(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// ---- receiving

// What the streams of one server share; touched only on the server's strand.
struct ServerShared {
  fs::path dest;
  std::shared_ptr<FileTokens> tokens;
  std::uint64_t folder_cap = kReceiveFolderCap;
  ServerLimits limits;
  std::uint64_t inflight = 0;  // bytes of streams being received, not yet in a named file
};

// Exactly `n` bytes of the stream by `deadline`, or nullopt when it ends, fails or is late first.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_exact(quic::Connection& conn, std::int64_t sid,
                                                                     std::size_t n, quic::TimePoint deadline) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    auto op = conn.read(sid, n - out.size(), deadline);
    auto chunk = co_await std::move(op);
    if (!chunk || chunk->end) co_return std::nullopt;
    out.insert(out.end(), chunk->bytes.begin(), chunk->bytes.end());
  }
  co_return out;
}

// The ordered writes of one received stream. push() runs on the connection's strand; the bytes are
// written by one job at a time on the blocking pool, which drains the queue and then ends. After each
// write the credit for those bytes goes back on the strand; a failed write stops the stream.
struct StreamWriter : std::enable_shared_from_this<StreamWriter> {
  std::shared_ptr<TempFile> file;
  std::shared_ptr<quic::Connection> conn;
  std::int64_t stream = -1;
  std::shared_ptr<asio::steady_timer> wake;  // cancelled on the strand after every write

  // Guarded by mu (the job's side and the strand's side).
  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> queue;
  bool running = false;
  bool stop = false;  // abandoned by the reader, or a write failed

  // Strand side only.
  std::uint64_t pushed = 0, written = 0;
  bool write_failed = false;

  void push(std::vector<std::uint8_t> bytes) {
    pushed += bytes.size();
    bool start = false;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(bytes));
      start = !std::exchange(running, true);
    }
    if (start) {
      auto job = [self = shared_from_this()] { self->drain(); };
      asio::co_spawn(conn->strand(), platform::shared_runtime().run_blocking(std::move(job)), asio::detached);
    }
  }
  void abandon() {
    std::lock_guard lock(mu);
    stop = true;
    queue.clear();
  }
  bool settled() const { return write_failed || written == pushed; }
  bool failed() const { return write_failed; }

  // On the blocking pool.
  void drain() {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      {
        std::lock_guard lock(mu);
        if (stop || queue.empty()) {
          running = false;
          return;
        }
        bytes = std::move(queue.front());
        queue.pop_front();
      }
      auto r = write_all(file->fd, bytes);
      if (!r) {
        std::lock_guard lock(mu);
        stop = true;
        queue.clear();
      }
      asio::post(conn->strand(), [self = shared_from_this(), n = bytes.size(), ok = r.has_value()] {
        if (self->write_failed) return;
        if (!ok) {
          self->write_failed = true;
          self->conn->stop_sending(self->stream, kCannotStore);
        } else {
          self->written += n;
          self->conn->consume(self->stream, n);
        }
        self->wake->cancel();
      });
      if (!r) return;
    }
  }
};

// One stream: the head (token, name), then the bytes into a temporary file that becomes the named file
// only when the stream ended cleanly. A stream that cannot be stored gets STOP_SENDING with the reason,
// before its body may flow, so its sender fails. The head must be whole by `head_deadline`; the body
// must keep the server's minimum rate.
asio::awaitable<void> receive_stream(quic::Connection& conn, std::int64_t sid, std::shared_ptr<ServerShared> sh,
                                     quic::TimePoint head_deadline) {
  auto& rt = platform::shared_runtime();
  auto head_op = read_exact(conn, sid, kTokenBytes + 8, head_deadline);
  auto head = co_await std::move(head_op);
  if (!head) {
    conn.stop_sending(sid, kMalformed);
    co_return;
  }
  std::array<std::uint8_t, kTokenBytes> token{};
  std::copy_n(head->begin(), kTokenBytes, token.begin());
  auto name_len = decode_name_length(std::span<const std::uint8_t, 8>(head->data() + kTokenBytes, 8));
  if (!name_len) {
    conn.stop_sending(sid, kMalformed);
    co_return;
  }
  auto name_op = read_exact(conn, sid, static_cast<std::size_t>(*name_len), head_deadline);
  auto name_bytes = co_await std::move(name_op);
  if (!name_bytes) {
    conn.stop_sending(sid, kMalformed);
    co_return;
  }
  conn.consume_connection(kTokenBytes + 8 + name_bytes->size());
  auto name = stored_name(*name_bytes);
  if (!name) {
    conn.stop_sending(sid, kMalformed);
    co_return;
  }
  // The receive folder of file requests: only the file a pending token stands for, under its name.
  const bool requested = sh->tokens != nullptr;
  auto refuse = [&](Refusal why) {
    conn.stop_sending(sid, why);
    if (requested) sh->tokens->settle(token, fail(refusal_text(why)));
  };
  if (requested) {
    auto expected = sh->tokens->take(token);
    if (!expected) {
      conn.stop_sending(sid, kNotRequested);
      co_return;
    }
    name = *expected;
  }
  if (name->size() > kMaxStoredNameBytes) {
    refuse(kNameTooLong);
    co_return;
  }
  std::uint64_t usage = 0;
  if (requested) {
    auto usage_job = [dest = sh->dest] { return folder_usage(dest); };
    auto usage_op = rt.run_blocking(std::move(usage_job));
    usage = co_await std::move(usage_op);
    if (usage + sh->inflight >= sh->folder_cap) {
      refuse(kFolderFull);
      co_return;
    }
  }
  auto create_job = [dest = sh->dest] { return create_temp(dest); };
  auto create_op = rt.run_blocking(std::move(create_job));
  auto temp = co_await std::move(create_op);
  if (!temp) {
    refuse(kCannotStore);
    co_return;
  }
  auto file = *temp;
  conn.grant(sid, 2u << 20);  // the body may flow now (the sender waits for this)
  // The body goes to the file through a writer on the blocking pool that keeps writing while bytes are
  // queued; credit goes back to the sender only after each write. Reading the next bytes thus overlaps the
  // disk, and what is held (queued plus what the transport buffers) stays within the stream's window.
  auto writer = std::make_shared<StreamWriter>();
  writer->file = file;
  writer->conn = conn.shared_from_this();
  writer->stream = sid;
  writer->wake = std::make_shared<asio::steady_timer>(conn.strand(), asio::steady_timer::time_point::max());
  std::uint64_t total = 0;
  struct Inflight {
    ServerShared& sh;
    std::uint64_t n = 0;
    ~Inflight() { sh.inflight -= n; }
  } inflight{*sh};
  const auto& limits = sh->limits;
  auto period_end = std::chrono::steady_clock::now() + limits.rate_period;
  std::uint64_t in_period = 0;
  for (;;) {
    auto read_op = conn.read(sid, kReceiveBuffer, period_end);
    auto chunk = co_await std::move(read_op);
    if (!chunk) {  // reset, connection lost, too slow, or stopped after a failed write: `file` is discarded
      writer->abandon();
      if (chunk.error().message == "timed out") {
        refuse(kTooSlow);
      } else if (requested) {
        sh->tokens->settle(token, fail(writer->failed() ? refusal_text(kCannotStore) : "the transfer broke off"));
      }
      co_return;
    }
    if (chunk->end) break;
    const std::uint64_t n = chunk->bytes.size();
    total += n;
    in_period += n;
    if (in_period >= limits.min_bytes_per_period) {
      in_period = 0;
      period_end = std::chrono::steady_clock::now() + limits.rate_period;
    }
    if (total > limits.max_file_bytes) {
      writer->abandon();
      refuse(kTooLarge);
      co_return;
    }
    if (requested && usage + sh->inflight + n > sh->folder_cap) {
      writer->abandon();
      refuse(kFolderFull);
      co_return;
    }
    sh->inflight += n;
    inflight.n += n;
    writer->push(std::move(chunk->bytes));
  }
  // Every queued byte on disk (or a failed write) before the file gets its name.
  while (!writer->settled()) {
    co_await writer->wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (writer->failed()) {
    if (requested) sh->tokens->settle(token, fail(refusal_text(kCannotStore)));
    co_return;
  }
  auto commit_job = [file, final_name = *name, requested] { return commit(*file, final_name, requested); };
  auto commit_op = rt.run_blocking(std::move(commit_job));
  auto given = co_await std::move(commit_op);
  if (!given) {
    if (requested) sh->tokens->settle(token, fail(fmt::format("{}: {}", refusal_text(kCannotStore), given.error().message)));
    co_return;
  }
  const fs::path target = sh->dest / *given;
  if (requested) sh->tokens->settle(token, target.string());
  const std::string line = fmt::format("[P2P] Received → {}\n", target.string());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One incoming connection: its streams one after another, in the order the peer opened them, each head
// due within the head time of the connection's start or the last file. The connection is closed at the
// end, so its place is free for the next.
asio::awaitable<void> receive_file(std::shared_ptr<quic::Connection> conn, std::shared_ptr<ServerShared> sh) {
  auto hs_op = conn->handshake();
  if (co_await std::move(hs_op)) {
    auto deadline = std::chrono::steady_clock::now() + sh->limits.stream_head;
    for (;;) {
      auto accept_op = conn->accept_uni_stream(deadline);
      auto sid = co_await std::move(accept_op);
      if (!sid) break;
      auto op = receive_stream(*conn, *sid, sh, deadline);
      co_await std::move(op);
      deadline = std::chrono::steady_clock::now() + sh->limits.stream_head;
    }
  }
  if (!conn->closed()) {
    auto close_op = conn->close(0, "");
    co_await std::move(close_op);
  }
}

asio::awaitable<void> accept_connections(std::shared_ptr<quic::Server> server, std::shared_ptr<ServerShared> sh) {
  for (;;) {
    auto op = server->accept();
    auto conn = co_await std::move(op);
    if (!conn) break;
    asio::co_spawn(server->strand(), receive_file(conn, sh), asio::detached);
  }
}

// ---- sending

asio::awaitable<Result<std::uint64_t>> send_on_strand(quic::Strand strand, udp::endpoint peer, SendOptions so,
                                                      std::string file_name, ChunkSource next) {
  std::array<std::uint8_t, kTokenBytes> token{};
  if (!so.token.empty()) {
    auto raw = util::from_hex(so.token);
    if (!raw || raw->size() != kTokenBytes) co_return fail("P2P: invalid transfer token");
    std::copy(raw->begin(), raw->end(), token.begin());
  }
  quic::ClientOptions options;
  options.server_name = kServerName;
  options.psk = std::move(so.key);
  options.local_address = so.local_address.value_or(transfer_address());
  options.credit_timeout = so.credit_timeout;
  auto connect_op = quic::connect(strand, peer, std::move(options));
  auto conn = co_await std::move(connect_op);
  if (!conn) co_return std::unexpected(conn.error());
  auto& c = **conn;
  auto sid = c.open_uni_stream();
  if (!sid) {
    auto close_op = c.close(0, "done");
    co_await std::move(close_op);
    co_return std::unexpected(sid.error());
  }
  std::vector<std::uint8_t> header(token.begin(), token.end());
  std::uint64_t len = file_name.size();
  for (int i = 0; i < 8; ++i) header.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  header.insert(header.end(), file_name.begin(), file_name.end());
  // On a failure the stream is abandoned (the receiver keeps no file) and the connection closed.
  std::optional<Error> error;
  std::uint64_t total = 0;
  {
    auto op = c.write(*sid, std::move(header));
    if (auto w = co_await std::move(op); !w) error = w.error();
  }
  // The body follows only once the receiver took the head (it widens the window then): a refused file is
  // never mistaken for a delivered one.
  if (!error) {
    auto op = c.wait_accepted(*sid);
    if (auto w = co_await std::move(op); !w) error = w.error();
  }
  auto& rt = platform::shared_runtime();
  while (!error) {
    auto job = next;
    auto read_op = rt.run_blocking(std::move(job));
    auto chunk = co_await std::move(read_op);
    if (!chunk) {
      error = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    total += chunk->size();
    auto op = c.write(*sid, std::move(*chunk));
    if (auto w = co_await std::move(op); !w) error = w.error();
  }
  if (!error) {
    if (auto f = c.finish(*sid); !f) error = f.error();
  }
  if (!error) {
    auto op = c.wait_acknowledged(*sid);
    if (auto a = co_await std::move(op); !a) error = a.error();
  }
  // A receiver that refused the file said why in its STOP_SENDING code.
  if (auto code = c.stopped_with(*sid)) error = Error{fmt::format("P2P: receiver refused the file: {}", refusal_text(*code))};
  if (error) c.reset(*sid, 0);
  auto close_op = c.close(0, "done");
  co_await std::move(close_op);
  if (error) co_return std::unexpected(*error);
  co_return total;
}

std::string json_text(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

asio::awaitable<void> pause(platform::Clock* clock, std::chrono::milliseconds d) {
  auto ex = co_await asio::this_coro::executor;
  if (clock != nullptr && clock != &platform::real_clock()) {
    clock->sleep_for(d);
    co_await asio::post(ex, asio::use_awaitable);
    co_return;
  }
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

quic::Psk transfer_key(std::string_view org_id) {
  return quic::Psk{util::org_key::psk_identity(org_id), util::org_key::channel_key(org_id)};
}

asio::ip::address_v4 transfer_address() {
  if (const char* v = std::getenv("ZEMBRA_SYNC_ADDR"); v != nullptr) {
    asio::error_code ec;
    auto a = asio::ip::make_address_v4(v, ec);
    if (!ec) return a;
  }
  return asio::ip::address_v4::any();
}

std::string FileTokens::issue(std::string expected_name, std::optional<asio::ip::address> sender) {
  std::string token = util::to_hex(util::random_bytes(kTokenBytes));
  std::lock_guard lock(mu_);
  entries_[token] = Entry{std::move(expected_name), std::move(sender), false, std::nullopt};
  return token;
}

bool FileTokens::awaits_from(const asio::ip::address& address) {
  std::lock_guard lock(mu_);
  for (const auto& [token, entry] : entries_)
    if (!entry.outcome && entry.sender && *entry.sender == address) return true;
  return false;
}

std::optional<std::string> FileTokens::take(std::span<const std::uint8_t, kTokenBytes> token) {
  const std::string key = util::to_hex(std::span<const std::uint8_t>(token.data(), token.size()));
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.taken) return std::nullopt;
  it->second.taken = true;
  return it->second.expected_name;
}

void FileTokens::settle(std::span<const std::uint8_t, kTokenBytes> token, Result<std::string> outcome) {
  const std::string key = util::to_hex(std::span<const std::uint8_t>(token.data(), token.size()));
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.taken && !it->second.outcome) it->second.outcome = std::move(outcome);
}

std::optional<Result<std::string>> FileTokens::outcome(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end() || !it->second.outcome) return std::nullopt;
  auto out = std::move(*it->second.outcome);
  entries_.erase(it);
  return out;
}

void FileTokens::withdraw(const std::string& token) {
  std::lock_guard lock(mu_);
  entries_.erase(token);
}

std::string server_addr(const P2pServerState& state) {
  std::lock_guard lock(state.mu);
  return state.server_addr.value_or(std::string());
}

void remove_leftovers(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir)); d != nullptr) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.starts_with(kPartPrefix) && n.ends_with(kPartSuffix)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  for (const auto& n : names) ::unlinkat(dir, n.c_str(), 0);
  ::close(dir);
}

asio::awaitable<Result<std::uint64_t>> send_stream(SendOptions options, std::string peer_addr, std::string file_name,
                                                   ChunkSource next) {
  auto peer = parse_socket_addr(peer_addr);
  if (!peer) co_return fail(fmt::format("P2P: invalid peer address '{}'", peer_addr));
  auto strand = asio::make_strand(platform::shared_runtime().executor());
  auto body = send_on_strand(strand, *peer, std::move(options), std::move(file_name), std::move(next));
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> send_file(SendOptions options, std::string peer_addr, std::string file_name,
                                        std::vector<std::uint8_t> data) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  auto offset = std::make_shared<std::size_t>(0);
  ChunkSource next = [bytes, offset]() -> Result<std::vector<std::uint8_t>> {
    std::size_t n = std::min(kSendChunk, bytes->size() - *offset);
    std::vector<std::uint8_t> out(bytes->begin() + static_cast<std::ptrdiff_t>(*offset),
                                  bytes->begin() + static_cast<std::ptrdiff_t>(*offset + n));
    *offset += n;
    return out;
  };
  auto op = send_stream(std::move(options), std::move(peer_addr), std::move(file_name), std::move(next));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

Result<std::string> start_server(const std::string& dest_dir, ServerOptions options) {
  remove_leftovers(dest_dir);
  quic::ServerOptions qo;
  qo.psk = options.key;
  qo.bind_address = options.bind_address.value_or(transfer_address());
  qo.idle_timeout = std::chrono::seconds(30);
  // The first window holds the longest head; the body waits for the credit granted once the file is taken.
  qo.initial_stream_window = kTokenBytes + 8 + kMaxNameBytes;
  qo.handshake_timeout = options.limits.handshake;
  qo.max_connections = options.limits.max_connections;
  qo.max_per_address = options.limits.max_per_address;
  // The peers a requested file is awaited from keep places of their own.
  if (options.tokens) qo.reserved = [tokens = options.tokens](const asio::ip::address& a) { return tokens->awaits_from(a); };
  qo.client_hello = std::move(options.client_hello);
  auto server = quic::Server::start(platform::shared_runtime().executor(), std::move(qo));
  if (!server) return std::unexpected(server.error());
  auto sh = std::make_shared<ServerShared>();
  sh->dest = fs::path(dest_dir);
  sh->tokens = std::move(options.tokens);
  sh->folder_cap = options.folder_cap;
  sh->limits = options.limits;
  asio::co_spawn((*server)->strand(), accept_connections(*server, sh), asio::detached);
  // The address the server is bound to, as it is: "0.0.0.0" only when it listens on every address.
  return fmt::format("{}:{}", qo.bind_address.to_string(), (*server)->port());
}

asio::awaitable<Result<std::string>> p2p_send_file(quic::Psk key, std::string peer_addr, std::string file_path) {
  auto& rt = platform::shared_runtime();
  struct Opened {
    int fd = -1;
    std::uint64_t size = 0;
    ~Opened() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto open_job = [file_path]() -> Result<std::shared_ptr<Opened>> {
    auto o = std::make_shared<Opened>();
    o->fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (o->fd < 0) return fail(os_error(errno));
    struct stat st{};
    if (::fstat(o->fd, &st) != 0) return fail(os_error(errno));
    if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    o->size = static_cast<std::uint64_t>(st.st_size);
    return o;
  };
  auto open_op = rt.run_blocking(std::move(open_job));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return fail(fmt::format("P2P: cannot read '{}': {}", file_path, opened.error().message));
  auto file = *opened;
  if (file->size > kMaxFileBytes) {
    co_return fail(fmt::format("P2P: '{}' exceeds the {}-byte transfer limit", file_path, kMaxFileBytes));
  }
  auto component = final_component(file_path, false);
  std::string name = component && utf8::is_valid(*component) ? *component : "file";
  ChunkSource next = [file, file_path]() -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(kSendChunk);
    for (;;) {
      ssize_t n = ::read(file->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("P2P: cannot read '{}': {}", file_path, os_error(errno)));
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
  };
  SendOptions so;
  so.key = std::move(key);
  auto send_op = send_stream(std::move(so), peer_addr, name, std::move(next));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(sent.error());
  co_return fmt::format("P2P_SENT: {} ({} bytes) → {}", name, *sent, peer_addr);
}

Result<std::string> p2p_start_server(P2pServerState& state, quic::Psk key, const std::string& dest_dir) {
  ServerOptions options;
  options.key = std::move(key);
  auto addr = start_server(dest_dir, std::move(options));
  if (!addr) return addr;
  std::lock_guard lock(state.mu);
  state.server_addr = *addr;
  state.servers.emplace_back(*addr, fs::path(dest_dir));
  return addr;
}

asio::awaitable<Result<std::string>> exchange_file_request(std::string host, std::int64_t port, std::string body,
                                                           const std::string& org_id, asio::ip::address_v4 local,
                                                           std::chrono::milliseconds connect_limit,
                                                           std::chrono::milliseconds reply_limit,
                                                           network::channel::Statement self,
                                                           std::string peer_node_id) {
  if (port < 1 || port > 65535) co_return fail(fmt::format("connect {}:{}: invalid port", host, port));
  // The device channel: the peer proves the organisation's key before the request leaves.
  std::optional<asio::ip::address> from;
  if (!local.is_unspecified()) from = asio::ip::address(local);
  auto connect_op = network::channel::connect(host, static_cast<std::uint16_t>(port), network::channel::credentials_for(org_id),
                                     {.connect_limit = connect_limit, .handshake_limit = connect_limit, .local = from});
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return std::unexpected(connected.error());
  network::channel::Stream& stream = **connected;
  auto state_op = network::channel::state_to_server(stream, std::move(self));
  auto stated = co_await std::move(state_op);
  if (!stated) co_return std::unexpected(stated.error());
  if (stated->node_id != peer_node_id)
    co_return fail(fmt::format("identity of {}:{}: node {} answers there, not {} — nothing asked", host, port,
                               stated->node_id, peer_node_id));
  auto exchange = [&]() -> asio::awaitable<Result<std::vector<std::uint8_t>>> {
    auto write_op = tcp_sync::write_frame(stream, body);
    if (auto w = co_await std::move(write_op); !w) co_return std::unexpected(w.error());
    auto read_op = tcp_sync::read_frame(stream);
    co_return co_await std::move(read_op);
  };
  auto limited_op = network::channel::within(stream, exchange(), reply_limit);
  auto reply = co_await std::move(limited_op);
  stream.close();
  if (!reply) {
    const auto ms = reply_limit.count();
    co_return fail(ms % 1000 == 0 ? fmt::format("no reply from the peer within {} s", ms / 1000)
                                  : fmt::format("no reply from the peer within {} ms", ms));
  }
  if (!*reply) co_return std::unexpected(reply->error());
  co_return std::string((*reply)->begin(), (*reply)->end());
}

asio::awaitable<Result<std::string>> request_file_from_peer(P2pServerState& state, FileRequestContext ctx,
                                                            std::string node_id, std::string source_path) {
  auto& rt = platform::shared_runtime();
  // 1. The peer's address.
  auto found = ctx.find_peer(node_id);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) {
    if (ctx.still_a_peer) {
      auto known_op = rt.run_blocking([&] { return ctx.still_a_peer(node_id); });
      if (!co_await std::move(known_op))
        co_return fail(fmt::format(
            "The device that kept this document ('{}') is gone: it is no longer a peer of this organisation (erased, "
            "or not seen for 30 days). Its copies can be removed with Remove folder or Clear all.",
            node_id));
    }
    co_return fail(fmt::format("peer '{}' not currently reachable on LAN", node_id));
  }
  if (!(*found)->host_addr) co_return fail("peer has no host address");
  const std::string host = *(*found)->host_addr;
  const std::int64_t port = (*found)->port.value_or(tcp_sync::kSyncPort);

  // 2. The receive folder, private to this user.
  const fs::path folder = ctx.receive_folder;
  auto mkdir_job = [folder]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    return {};
  };
  auto mkdir_op = rt.run_blocking(std::move(mkdir_job));
  auto made = co_await std::move(mkdir_op);
  if (!made) co_return fail(fmt::format("create recv dir: {}", made.error().message));

  auto org_job = ctx.org_id;
  auto org_op = rt.run_blocking(std::move(org_job));
  const std::string org_id = co_await std::move(org_op);

  // 3. The receive folder's own server, which takes only the files this node asked for (a server the user
  // started on the same folder does not count); recorded when no server address is recorded yet.
  std::string receiver_addr;
  std::shared_ptr<FileTokens> tokens;
  const quic::Psk key = transfer_key(org_id);
  const std::string server_key = folder.string() + '\n' + key.identity;  // a new organisation: a new server
  {
    std::lock_guard lock(state.mu);
    tokens = state.tokens;
    if (auto it = state.request_servers.find(server_key); it != state.request_servers.end()) receiver_addr = it->second;
  }
  if (receiver_addr.empty()) {
    ServerOptions options = ctx.server;
    options.key = key;
    options.tokens = tokens;
    auto started = start_server(folder.string(), std::move(options));
    if (!started) co_return std::unexpected(started.error());
    std::lock_guard lock(state.mu);
    auto [it, inserted] = state.request_servers.emplace(server_key, *started);
    receiver_addr = it->second;  // a server started at the same time by another request wins
    if (inserted) state.servers.emplace_back(*started, folder);
    if (!state.server_addr) state.server_addr = receiver_addr;
  }

  // 4-6. The request, with a one-time token for this one file.
  auto component = final_component(source_path, true);
  const std::string expected_name = component && utf8::is_valid(*component) ? *component : "file";
  asio::error_code host_ec;
  const auto sender = asio::ip::make_address(host, host_ec);
  const std::string token =
      tokens->issue(expected_name, host_ec ? std::nullopt : std::optional<asio::ip::address>(sender));
  struct Withdraw {
    FileTokens& tokens;
    const std::string& token;
    ~Withdraw() { tokens.withdraw(token); }
  } withdraw{*tokens, token};
  nlohmann::json request = {{"msg_type", "file_request"},
                            {"org_id", org_id},
                            {"receiver_addr", receiver_addr},
                            {"source_path", source_path},
                            {"token", token}};
  const std::string body = json_text(request);

  // 7-11. One exchange over the sync transport.
  auto exchange_op = exchange_file_request(host, port, body, org_id, ctx.local_address.value_or(transfer_address()),
                                           ctx.connect_limit, ctx.reply_limit,
                                           network::channel::Statement{ctx.self_node_id, std::nullopt}, node_id);
  auto reply = co_await std::move(exchange_op);
  if (!reply) co_return std::unexpected(reply.error());
  auto parsed = nlohmann::json::parse(*reply, nullptr, false);
  const bool ok = parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() && parsed["ok"].get<bool>();
  if (!ok) {
    std::string reason = "unknown";
    if (parsed.is_object() && parsed.contains("reason") && parsed["reason"].is_string()) {
      reason = parsed["reason"].get<std::string>();
    }
    if (reason == "file not found") co_return fail(kFileGoneText);
    co_return fail(fmt::format("peer rejected request: {}", reason));
  }

  // 12-13. Wait for the token's file (a file of that name that was there before, or that anyone else
  // sends, does not count).
  platform::Clock& clock = ctx.clock != nullptr ? *ctx.clock : platform::real_clock();
  const auto deadline = clock.steady_now() + ctx.wait;
  for (;;) {
    if (auto done = tokens->outcome(token)) {
      if (!*done) co_return fail(fmt::format("the transfer of '{}' failed: {}", expected_name, done->error().message));
      co_return **done;
    }
    if (clock.steady_now() >= deadline)
      co_return fail(fmt::format("'{}' did not arrive within {} s: the peer accepted the request, but no transfer of it "
                                 "reached this device's file server (the peer could not send it, or this device "
                                 "refused the connection)",
                                 expected_name, std::chrono::duration_cast<std::chrono::seconds>(ctx.wait).count()));
    auto pause_op = pause(&clock, ctx.poll);
    co_await std::move(pause_op);
  }
}

}  // namespace zembra::p2p
