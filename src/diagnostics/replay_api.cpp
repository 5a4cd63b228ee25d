/*
 * Answers HTTP requests for stored traces with JSON, one connection at a time on the thread that
 * calls serve(). bind() must come first; serve() then makes a fresh token and runs the accept
 * loop, and stop() may come from another thread. For each connection ReplayServer wraps the socket
 * in a ConnectionStream, httplib parses the head through it, and the pre-routing handler hands the
 * request to Impl::answer, which checks client and token, reads off the body and picks the reply.
 * The stopping flag and the current descriptor are what stop() shares with the serving thread.
 */
#include "diagnostics/replay_api.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "diagnostics/trace_store.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "util/file_copy.h"
#include "util/hex.h"
#include "util/random.h"

namespace zembra::diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthTarget = "/health";
constexpr std::string_view kTracesTarget = "/v1/diagnostics/traces";
constexpr std::string_view kTracePrefix = "/v1/diagnostics/trace/";
constexpr auto kWriteLimit = std::chrono::seconds(5);
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);
constexpr auto kLingerLimit = std::chrono::milliseconds(1000);
constexpr std::size_t kLingerMaxBytes = 1u << 20;

// CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, hence the
// size test first. Two empty texts do not match.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Another address family or a failed conversion gives empty text, which client_allowed refuses.
std::string address_text(const sockaddr_storage& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) != nullptr) return buf;
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) != nullptr) return buf;
  }
  return "";
}

int address_port(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Rounds down to whole milliseconds, so 0.4 ms left gives 0, which read() and linger() take as
// expired. One wait is capped at 60 s, which also keeps the value within poll's int.
int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// One connection, read under one deadline for the whole request, and with the request line and headers
// capped: the server takes requests one at a time, so a slow or endless client must not hold it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // From here on the head cap no longer applies (the head has been read; a body may follow).
  void head_read() { in_head_ = false; }

  bool is_readable() const override {
    // Bytes already taken into buf_ are invisible to poll, so they are checked first.
    if (off_ < len_) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, millis_until(deadline_)) > 0;
  }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWriteLimit).count())) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ == len_) {
      off_ = len_ = 0;
      for (;;) {
        // Worked out anew on each pass, so that interrupted calls cannot stretch the deadline.
        const int wait = millis_until(deadline_);
        if (wait == 0) return -1;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return -1;
        ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0 && errno == EINTR) continue;
        // 0 means the client closed its side and is passed on as the end of the stream.
        if (n <= 0) return n;
        len_ = static_cast<std::size_t>(n);
        break;
      }
    }
    std::size_t n = std::min(size, len_ - off_);
    if (in_head_) {
      // Counts bytes handed out, not bytes received: with 10 left under the cap, a read of 4096
      // returns at most 10 and the next one fails.
      if (head_bytes_ >= kMaxRequestHeadBytes) return -1;
      n = std::min(n, kMaxRequestHeadBytes - head_bytes_);
      head_bytes_ += n;
    }
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      // The limit applies to each wait for room in the socket, not to the whole reply. Once
      // something has been sent, the partial count is returned instead of -1.
      if (!is_writable()) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // by default end the process.
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
      sent += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(::getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

  // One line without its CRLF, at most `max` characters; nothing when the line is longer or reading fails.
  std::optional<std::string> read_line(std::size_t max) {
    std::string line;
    char c = 0;
    while (read(&c, 1) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Tested before the character is added, which leaves room for the CR: with max 0, "\r\n"
      // stores the CR, drops it at the newline and returns an empty line.
      if (line.size() > max) return std::nullopt;
      line.push_back(c);
    }
    return std::nullopt;
  }
  bool skip(std::size_t n) {
    char scratch[4096];
    while (n > 0) {
      ssize_t r = read(scratch, std::min(n, sizeof scratch));
      if (r <= 0) return false;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  // getpeername and getsockname share this signature, so one body serves both. On failure the
  // address is empty and the port 0.
  void endpoint(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ip.clear();
      port = 0;
      return;
    }
    ip = address_text(addr);
    port = address_port(addr);
  }

  int fd_;
  Clock::time_point deadline_;
  bool in_head_ = true;
  std::size_t head_bytes_ = 0;
  char buf_[4096];
  // Unread bytes are buf_[off_] up to buf_[len_ - 1]; equal values mean the buffer is empty and
  // the next read goes to the socket.
  std::size_t off_ = 0, len_ = 0;
};

// answer() turns these into 200, 413 and 400, in this order.
enum class BodyCheck { Fits, TooLarge, Broken };

// A chunked body read to its end and dropped, at most `cap` bytes of data.
BodyCheck drain_chunked(ConnectionStream& s, std::size_t cap) {
  std::size_t total = 0;
  for (;;) {
    auto line = s.read_line(256);
    if (!line) return BodyCheck::Broken;
    std::string_view size_text(*line);
    // Drops a chunk extension: "1A;name=x" becomes "1A", a chunk of 26 bytes. Without a semicolon
    // the whole text stays.
    size_text = size_text.substr(0, size_text.find(';'));
    while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) size_text.remove_suffix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), n, 16);
    if (ec == std::errc::result_out_of_range) return BodyCheck::TooLarge;
    // The whole text must be hex digits: "5g" stops before the g and is Broken.
    if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) return BodyCheck::Broken;
    if (n == 0) {
      // The zero chunk ends the data. Trailer lines are dropped, and the blank line that closes
      // them must be among the first 64.
      for (int trailers = 0; trailers < 64; ++trailers) {
        auto t = s.read_line(1024);
        if (!t) return BodyCheck::Broken;
        if (t->empty()) return BodyCheck::Fits;
      }
      return BodyCheck::Broken;
    }
    // total never exceeds cap, so the subtraction cannot wrap. With a cap of 100 and 60 read, a
    // chunk of 41 is refused before its data is read.
    if (n > cap - total) return BodyCheck::TooLarge;
    total += static_cast<std::size_t>(n);
    if (!s.skip(static_cast<std::size_t>(n))) return BodyCheck::Broken;
    auto crlf = s.read_line(0);
    if (!crlf || !crlf->empty()) return BodyCheck::Broken;
  }
}

// The declared body length: nothing when absent, and "too large" for text that is not a number.
std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The largest value exceeds the body cap, so "12abc" or a number too big for 64 bits is answered
  // with 413.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return UINT64_MAX;
  return n;
}

bool chunked(const httplib::Request& req) {
  if (!req.has_header("Transfer-Encoding")) return false;
  std::string te = req.get_header_value("Transfer-Encoding");
  for (auto& ch : te) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A substring test on the lowered text, so "gzip, Chunked" counts as well.
  return te.find("chunked") != std::string::npos;
}

// Runs one connection at a time on the thread that accepts, so requests are answered strictly in order.
class InlineQueue : public httplib::TaskQueue {
 public:
  explicit InlineQueue(std::function<void()> on_idle) : on_idle_(std::move(on_idle)) {}
  // Runs the whole connection before returning, so the accept loop takes the next client only
  // afterwards.
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
  void on_idle() override { on_idle_(); }

 private:
  std::function<void()> on_idle_;
};

}  // namespace

// The HTTP server with our own connection handling: one deadline and the caps for each request.
class ReplayServer : public httplib::Server {
 public:
  explicit ReplayServer(std::chrono::milliseconds receive_limit) : receive_limit_(receive_limit) {}

  ConnectionStream* current() { return current_; }

  // Cuts off the connection in progress (its reads and writes fail at once).
  void cut_current() {
    // The lock keeps the serving thread from closing the descriptor between the test and the
    // shutdown, when its number could already belong to something else.
    std::lock_guard lock(fd_mu_);
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(fd_mu_);
      current_fd_ = sock;
    }
    // The deadline starts here and covers head and body together.
    ConnectionStream strm(sock, Clock::now() + receive_limit_);
    current_ = &strm;
    bool closed = false;
    bool ok = process_request(strm, /*close_connection=*/true, closed, [](httplib::Request&) {});
    current_ = nullptr;
    // current_fd_ is still set during this wait, so cut_current() can end it early.
    linger(sock);
    {
      std::lock_guard lock(fd_mu_);
      // Cleared and closed under one lock, so cut_current() sees either an open descriptor or -1.
      current_fd_ = -1;
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return ok;
  }

  // After the reply: our side is closed for writing, and what the client still sends (a body that was not
  // read) is dropped for a moment, so that closing does not reset the connection before the client has
  // read the reply.
  static void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    // One deadline for all the reads below, so a client that keeps sending is dropped after a
    // second or 1 MiB, whichever comes first.
    const auto until = Clock::now() + kLingerLimit;
    char scratch[4096];
    std::size_t dropped = 0;
    while (dropped < kLingerMaxBytes) {
      const int wait = millis_until(until);
      if (wait == 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) return;
      ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  std::chrono::milliseconds receive_limit_;
  ConnectionStream* current_ = nullptr;  // only touched on the serving thread
  std::mutex fd_mu_;
  int current_fd_ = -1;
};

// The handlers set in bind() keep a raw pointer to this object, so it must stay at one address.
// token is written in serve() before the loop starts and only read after that, so it needs no
// lock.
struct ReplayApi::Impl {
  db::DbPool pool;
  ReplayApiOptions options;
  ReplayServer server;
  std::uint16_t port = 0;
  std::string token;
  std::atomic<bool> stopping{false};

  // server reads the member options, not the moved-from o, so options must stay declared before
  // server.
  Impl(db::DbPool p, ReplayApiOptions o) : pool(std::move(p)), options(std::move(o)), server(options.receive_limit) {}

  bool authorised(const httplib::Request& req) const {
    if (!req.has_header("Authorization")) return false;
    // The whole header value is compared, so the scheme must be spelled exactly "Bearer " with one
    // space.
    return same_secret(req.get_header_value("Authorization"), "Bearer " + token);
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // Must come before any body read, or the body would count against the head cap.
    if (auto* s = server.current()) s->head_read();
    // The address is checked for /health too; only the token is waived there. Refusing before the
    // body is read spares the serving thread that work.
    if (!client_allowed(req.remote_addr) || (req.target != kHealthTarget && !authorised(req))) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain; charset=UTF-8");
      return;
    }
    // Replies depend on the target alone, so a body is only read off and dropped. A request that
    // declares none stays Fits, and a Content-Length of 0 still lets the chunked test run.
    BodyCheck body = BodyCheck::Fits;
    if (auto length = declared_length(req); length && *length > kMaxRequestBodyBytes) {
      body = BodyCheck::TooLarge;
    } else if (length && *length > 0) {
      auto* s = server.current();
      body = s != nullptr && s->skip(static_cast<std::size_t>(*length)) ? BodyCheck::Fits : BodyCheck::Broken;
    } else if (chunked(req)) {
      body = server.current() != nullptr ? drain_chunked(*server.current(), kMaxRequestBodyBytes) : BodyCheck::Broken;
    }
    if (body == BodyCheck::TooLarge) {
      res.status = 413;
      res.set_content("Payload Too Large", "text/plain; charset=UTF-8");
      return;
    }
    if (body == BodyCheck::Broken) {
      res.status = 400;
      res.set_content("Bad Request", "text/plain; charset=UTF-8");
      return;
    }
    // An unknown target also gets 200; its error stands in the JSON.
    res.status = 200;
    res.set_content(replay_reply_body(pool, req.target), "application/json");
  }
};

ReplayApiOptions replay_options_from_environment() {
  ReplayApiOptions o;
  if (const char* v = std::getenv(kReplayPortSetting); v != nullptr && *v != '\0') {
    std::string_view text(v);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Parsing into unsigned lets 70000 be read and then refused by range. 0 is refused here
    // although bind() takes it as "any free port", and "8080x" fails because text is left over.
    if (ec == std::errc() && end == text.data() + text.size() && port >= 1 && port <= 65535) {
      o.port = static_cast<std::uint16_t>(port);
    } else {
      log::warn("diagnostics", "[diagnostics] {} is not a port number (1-65535); using {}", kReplayPortSetting,
                kDefaultReplayPort);
    }
  }
  o.token_file = platform::paths::runtime_dir() / kReplayTokenFile;
  return o;
}

// Expects dotted IPv4 text; IPv6 text and the empty text of a failed lookup are refused.
bool client_allowed(std::string_view address) { return address.size() >= 4 && address.starts_with("127."); }

// Compares the raw target, so "/health?x=1" is not the health target and gets the endpoint list.
std::string replay_reply_body(const db::DbPool& pool, std::string_view target) {
  if (target == kHealthTarget) return R"({"status":"ok"})";
  if (target == kTracesTarget) return list_traces(pool);
  if (target.starts_with(kTracePrefix)) return get_trace_detail(pool, target.substr(kTracePrefix.size()));
  return R"({"endpoints":["GET /health","GET /v1/diagnostics/traces","GET /v1/diagnostics/trace/{trace_id}"],)"
         R"("error":"Not Found"})";
}

ReplayApi::ReplayApi(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ReplayApi::~ReplayApi() { stop(); }

Result<std::shared_ptr<ReplayApi>> ReplayApi::bind(db::DbPool pool, ReplayApiOptions options) {
  auto impl = std::make_unique<Impl>(std::move(pool), std::move(options));
  // Stays valid when impl moves into the ReplayApi below, because only the owning pointer moves.
  Impl* self = impl.get();
  auto& svr = impl->server;
  svr.new_task_queue = [self] {
    return new InlineQueue([self] {
      // Catches a stop() that came just before the accept loop was running, when the server's own
      // stop has no effect yet. The idle interval below sets how often this is looked at.
      if (self->stopping.load()) self->server.stop();
    });
  };
  svr.set_idle_interval(std::chrono::duration_cast<std::chrono::microseconds>(kStopCheckInterval));
  svr.set_keep_alive_max_count(1);
  svr.set_payload_max_length(kMaxRequestBodyBytes);
  // No SO_REUSEPORT: a port in use must fail to bind instead of being shared with another listener.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // A client asking before it sends a body learns at once when the body is too large.
  svr.set_expect_100_continue_handler([](const httplib::Request& req, httplib::Response& res) {
    if (auto length = declared_length(req); length && *length > kMaxRequestBodyBytes) {
      res.status = 413;
      return 413;
    }
    return 100;
  });
  // Every request is answered here, before httplib would read a body or look at the method.
  svr.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    self->answer(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Cleared so that a failure that sets no errno is reported as "cannot listen" and not with an
  // older error.
  errno = 0;
  int port = -1;
  if (impl->options.port == 0) {
    port = svr.bind_to_any_port(kReplayHost);
  } else if (svr.bind_to_port(kReplayHost, impl->options.port)) {
    port = impl->options.port;
  }
  if (port <= 0) {
    const int err = errno;
    return fail(err != 0 ? std::string(std::strerror(err)) : std::string("cannot listen"));
  }
  impl->port = static_cast<std::uint16_t>(port);
  return std::shared_ptr<ReplayApi>(new ReplayApi(std::move(impl)));
}

std::uint16_t ReplayApi::port() const { return impl_->port; }

void ReplayApi::serve() {
  Impl& s = *impl_;
  if (s.stopping.load()) return;
  // 32 random bytes give 64 hex characters, new for each run, so a token from an earlier run no
  // longer matches.
  s.token = util::to_hex(util::random_bytes(32));
  if (!s.options.token_file.empty()) {
    // Written before the loop starts, so a client that gets an answer can already find the current
    // token. A failed write does not end serving.
    if (auto w = util::write_file_atomic(s.options.token_file, s.token, /*sync=*/false); !w) {
      log::warn("diagnostics", "[diagnostics] Could not write {} — {}; only /health is served",
                s.options.token_file.string(), w.error().message);
    }
  }
  log::info("diagnostics", "[diagnostics] Replay API listening on http://{}:{}", kReplayHost, s.port);
  // Tested again because stop() may have come during the write. The call blocks until the server
  // stops, and the token file is removed either way.
  if (!s.stopping.load()) s.server.listen_after_bind();
  if (!s.options.token_file.empty()) {
    std::error_code ec;
    std::filesystem::remove(s.options.token_file, ec);
  }
}

void ReplayApi::stop() {
  // exchange lets just the first call through, so the destructor may follow an explicit stop().
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->server.stop();
  // Without this the loop would first have to finish the connection in progress, which may wait
  // until its receive deadline.
  impl_->server.cut_current();
}

void serve_replay_api(const db::DbPool& pool, const ReplayApiOptions& options) {
  auto api = ReplayApi::bind(pool, options);
  if (!api) {
    log::warn("diagnostics", "[diagnostics] Failed to bind {}:{} — {}", kReplayHost, options.port, api.error().message);
    return;
  }
  // The stop callback must not keep the server alive after serve() has returned; lock() holds it
  // only while stop() runs.
  std::weak_ptr<ReplayApi> weak = *api;
  platform::background().on_stop([weak] {
    if (auto a = weak.lock()) a->stop();
  });
  (*api)->serve();
}

void start_replay_api(const db::DbPool& pool) {
  // Read on the caller's thread. The task gets its own copies of pool and options, as it may
  // outlive this call.
  ReplayApiOptions options = replay_options_from_environment();
  (void)platform::background().spawn("replay api", [pool, options] { serve_replay_api(pool, options); });
}

}  // namespace zembra::diagnostics
