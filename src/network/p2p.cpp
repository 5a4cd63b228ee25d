#include "network/p2p.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "network/channel/channel.h"
#include "platform/runtime.h"
#include "tcp_sync/frame.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::p2p {

using asio::ip::udp;
namespace fs = std::filesystem;

namespace {

// The most one read of a received stream takes (what is buffered, up to this) and hands to the file.
constexpr std::size_t kReceiveBuffer = 256 * 1024;
constexpr std::size_t kSendChunk = 256 * 1024;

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
    std::string name = ".zembra-recv-" + util::to_hex(util::random_bytes(8)) + ".part";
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

// Closes the file and renames it onto `final_name` (replacing a file or a symlink of that name).
Result<void> commit(TempFile& t, const std::string& final_name) {
  int fd = std::exchange(t.fd, -1);
  if (::close(fd) != 0) return fail(os_error(errno));
  if (::renameat(t.dir, t.name.c_str(), t.dir, final_name.c_str()) != 0) return fail(os_error(errno));
  t.name.clear();
  ::close(std::exchange(t.dir, -1));
  return {};
}

// ---- receiving

// Exactly `n` bytes of the stream, or nullopt when it ends or fails first.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_exact(quic::Connection& conn, std::int64_t sid,
                                                                     std::size_t n) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    auto chunk = co_await conn.read(sid, n - out.size());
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
          self->conn->stop_sending(self->stream, 0);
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

// One stream: the name, then the bytes into a temporary file that becomes the named file only when the
// stream ended cleanly. A stream that cannot be stored gets STOP_SENDING, so its sender fails.
asio::awaitable<void> receive_stream(quic::Connection& conn, std::int64_t sid, fs::path dest,
                                     std::uint64_t max_file_bytes) {
  auto& rt = platform::shared_runtime();
  auto len_bytes = co_await read_exact(conn, sid, 8);
  if (!len_bytes) {
    conn.stop_sending(sid, 0);
    co_return;
  }
  auto name_len = decode_name_length(std::span<const std::uint8_t, 8>(len_bytes->data(), 8));
  if (!name_len) {
    conn.stop_sending(sid, 0);
    co_return;
  }
  auto name_bytes = co_await read_exact(conn, sid, static_cast<std::size_t>(*name_len));
  if (!name_bytes) {
    conn.stop_sending(sid, 0);
    co_return;
  }
  conn.consume(sid, 8 + name_bytes->size());
  auto name = stored_name(*name_bytes);
  if (!name) {
    conn.stop_sending(sid, 0);
    co_return;
  }
  auto create_job = [dest] { return create_temp(dest); };
  auto create_op = rt.run_blocking(std::move(create_job));
  auto temp = co_await std::move(create_op);
  if (!temp) {
    conn.stop_sending(sid, 0);
    co_return;
  }
  auto file = *temp;
  conn.grant(sid, 2u << 20);  // the body may flow now
  // The body goes to the file through a writer on the blocking pool that keeps writing while bytes are
  // queued; credit goes back to the sender only after each write. Reading the next bytes thus overlaps the
  // disk, and what is held (queued plus what the transport buffers) stays within the stream's window.
  auto writer = std::make_shared<StreamWriter>();
  writer->file = file;
  writer->conn = conn.shared_from_this();
  writer->stream = sid;
  writer->wake = std::make_shared<asio::steady_timer>(conn.strand(), asio::steady_timer::time_point::max());
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await conn.read(sid, kReceiveBuffer);
    if (!chunk) {  // reset, connection lost or stopped after a failed write: `file` is discarded
      writer->abandon();
      co_return;
    }
    if (chunk->end) break;
    total += chunk->bytes.size();
    if (total > max_file_bytes) {
      writer->abandon();
      conn.stop_sending(sid, 0);
      co_return;
    }
    writer->push(std::move(chunk->bytes));
  }
  // Every queued byte on disk (or a failed write) before the file gets its name.
  while (!writer->settled()) {
    co_await writer->wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (writer->failed()) co_return;
  const fs::path target = dest / *name;
  auto commit_job = [file, final_name = *name] { return commit(*file, final_name); };
  auto commit_op = rt.run_blocking(std::move(commit_job));
  auto done = co_await std::move(commit_op);
  if (!done) co_return;
  const std::string line = fmt::format("[P2P] Received → {}\n", target.string());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// One incoming connection: its streams one after another, in the order the peer opened them.
asio::awaitable<void> receive_file(std::shared_ptr<quic::Server> server, std::shared_ptr<quic::Connection> conn,
                                   fs::path dest, std::uint64_t max_file_bytes) {
  if (co_await conn->handshake()) {
    while (auto sid = co_await conn->accept_uni_stream()) {
      auto op = receive_stream(*conn, *sid, dest, max_file_bytes);
      co_await std::move(op);
    }
  }
  server->release(conn);
}

asio::awaitable<void> accept_connections(std::shared_ptr<quic::Server> server, fs::path dest,
                                         std::uint64_t max_file_bytes) {
  while (auto conn = co_await server->accept()) {
    asio::co_spawn(server->strand(), receive_file(server, conn, dest, max_file_bytes), asio::detached);
  }
}

// ---- sending

asio::awaitable<Result<std::uint64_t>> send_on_strand(quic::Strand strand, udp::endpoint peer, std::string file_name,
                                                      ChunkSource next) {
  SkipServerVerification verifier;
  quic::ClientOptions options;
  options.server_name = kServerName;
  options.signature_schemes = verifier.supported_verify_schemes();
  options.accept_certificate = [verifier](const std::vector<std::string>&) { return verifier.verify_server_cert(); };
  auto connect_op = quic::connect(strand, peer, std::move(options));
  auto conn = co_await std::move(connect_op);
  if (!conn) co_return std::unexpected(conn.error());
  auto& c = **conn;
  auto sid = c.open_uni_stream();
  if (!sid) {
    co_await c.close(0, "done");
    co_return std::unexpected(sid.error());
  }
  std::vector<std::uint8_t> header(8);
  std::uint64_t len = file_name.size();
  for (int i = 0; i < 8; ++i) header[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  header.insert(header.end(), file_name.begin(), file_name.end());
  // On a failure the stream is abandoned (the receiver keeps no file) and the connection closed.
  std::optional<Error> error;
  std::uint64_t total = 0;
  {
    auto op = c.write(*sid, std::move(header));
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
  if (error) c.reset(*sid, 0);
  co_await c.close(0, "done");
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

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

std::string server_addr(const P2pServerState& state) {
  std::lock_guard lock(state.mu);
  return state.server_addr.value_or(std::string());
}

asio::awaitable<Result<std::uint64_t>> send_stream(std::string peer_addr, std::string file_name, ChunkSource next) {
  auto peer = parse_socket_addr(peer_addr);
  if (!peer) co_return fail(fmt::format("P2P: invalid peer address '{}'", peer_addr));
  auto strand = asio::make_strand(platform::shared_runtime().executor());
  auto body = send_on_strand(strand, *peer, std::move(file_name), std::move(next));
  auto op = asio::co_spawn(strand, std::move(body), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> send_file(std::string peer_addr, std::string file_name, std::vector<std::uint8_t> data) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
  auto offset = std::make_shared<std::size_t>(0);
  ChunkSource next = [bytes, offset]() -> Result<std::vector<std::uint8_t>> {
    std::size_t n = std::min(kSendChunk, bytes->size() - *offset);
    std::vector<std::uint8_t> out(bytes->begin() + static_cast<std::ptrdiff_t>(*offset),
                                  bytes->begin() + static_cast<std::ptrdiff_t>(*offset + n));
    *offset += n;
    return out;
  };
  auto op = send_stream(std::move(peer_addr), std::move(file_name), std::move(next));
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>{};
}

Result<std::string> start_server(const std::string& dest_dir, quic::ClientHelloObserver client_hello,
                                 std::uint64_t max_file_bytes) {
  auto cert = quic::make_self_signed(kServerName);
  if (!cert) return std::unexpected(cert.error());
  quic::ServerOptions options;
  options.certificate = std::move(*cert);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_connections = kMaxConnections;
  options.client_hello = std::move(client_hello);
  auto server = quic::Server::start(platform::shared_runtime().executor(), std::move(options));
  if (!server) return std::unexpected(server.error());
  asio::co_spawn((*server)->strand(), accept_connections(*server, fs::path(dest_dir), max_file_bytes),
                 asio::detached);
  return fmt::format("0.0.0.0:{}", (*server)->port());
}

asio::awaitable<Result<std::string>> p2p_send_file(std::string peer_addr, std::string file_path) {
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
  auto send_op = send_stream(peer_addr, name, std::move(next));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return std::unexpected(sent.error());
  co_return fmt::format("P2P_SENT: {} ({} bytes) → {}", name, *sent, peer_addr);
}

Result<std::string> p2p_start_server(P2pServerState& state, const std::string& dest_dir) {
  auto addr = start_server(dest_dir);
  if (!addr) return addr;
  std::lock_guard lock(state.mu);
  state.server_addr = *addr;
  state.servers.emplace_back(*addr, fs::path(dest_dir));
  return addr;
}

asio::awaitable<Result<std::string>> request_file_from_peer(P2pServerState& state, FileRequestContext ctx,
                                                            std::string node_id, std::string source_path) {
  auto& rt = platform::shared_runtime();
  // 1. The peer's address.
  auto found = ctx.find_peer(node_id);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return fail(fmt::format("peer '{}' not currently reachable on LAN", node_id));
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

  // 3. A file server on the receive folder: reused when one runs, else started (and recorded when no
  // server address is recorded yet).
  std::string receiver_addr;
  {
    std::lock_guard lock(state.mu);
    for (const auto& [addr, dir] : state.servers) {
      if (dir == folder) receiver_addr = addr;
    }
  }
  if (receiver_addr.empty()) {
    auto started = start_server(folder.string());
    if (!started) co_return std::unexpected(started.error());
    receiver_addr = *started;
    std::lock_guard lock(state.mu);
    state.servers.emplace_back(*started, folder);
    if (!state.server_addr) state.server_addr = *started;
  }

  // 4-6. The request.
  auto org_job = ctx.org_id;
  auto org_op = rt.run_blocking(std::move(org_job));
  const std::string org_id = co_await std::move(org_op);
  auto component = final_component(source_path, true);
  const std::string expected_name = component && utf8::is_valid(*component) ? *component : "file";
  nlohmann::json request = {{"msg_type", "file_request"},
                            {"org_id", org_id},
                            {"receiver_addr", receiver_addr},
                            {"source_path", source_path}};
  const std::string body = json_text(request);
  const fs::path expected = folder / expected_name;
  const auto before = file_id(expected);

  // 7-11. One exchange over the sync transport.
  {
    // The device channel: the peer proves the organisation's key before the request leaves.
    auto connect_op = network::channel::connect(host, port, network::channel::credentials_for(org_id));
    auto connected = co_await std::move(connect_op);
    if (!connected) co_return std::unexpected(connected.error());
    auto& socket = **connected;
    if (auto w = co_await tcp_sync::write_frame(socket, body); !w) co_return std::unexpected(w.error());
    auto reply = co_await tcp_sync::read_frame(socket);
    if (!reply) co_return std::unexpected(reply.error());
    auto parsed = nlohmann::json::parse(reply->begin(), reply->end(), nullptr, false);
    const bool ok = parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() && parsed["ok"].get<bool>();
    if (!ok) {
      std::string reason = "unknown";
      if (parsed.is_object() && parsed.contains("reason") && parsed["reason"].is_string()) {
        reason = parsed["reason"].get<std::string>();
      }
      co_return fail(fmt::format("peer rejected request: {}", reason));
    }
  }

  // 12-13. Wait for a new file of that name (another file than before the request).
  platform::Clock& clock = ctx.clock != nullptr ? *ctx.clock : platform::real_clock();
  const auto deadline = clock.steady_now() + ctx.wait;
  for (;;) {
    auto now_id = file_id(expected);
    if (now_id && now_id != before) co_return expected.string();
    if (clock.steady_now() >= deadline) co_return fail(fmt::format("timeout waiting for '{}' from peer", expected_name));
    co_await pause(&clock, ctx.poll);
  }
}

}  // namespace zembra::p2p
