/*
 * Runs the loopback HTTP server that carries the page's calls to the program and the program's
 * events to the page. Each request passes the pre-routing check, then goes to the call route, the
 * event stream or the asset bundle. A call holds its worker thread until the command replies or
 * the bridge stops, while an event is copied into the queue of each open stream and written out by
 * that stream's own worker. One mutex guards the list of streams and each queue has its own, taken
 * in that order. The constructor wires the routes, start() binds and serves, and stop() ends
 * everything.
 */
#include "ui_host/bridge.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "util/hex.h"
#include "util/random.h"

namespace zembra::ui_host {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxPendingEvents = 4096;        // per stream; further events are dropped
// An idle stream writes a ping this often, so a reader that has gone away is noticed and its
// worker thread comes free.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);
constexpr std::size_t kWorkerThreads = 48;              // event streams and long commands each hold one
constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
constexpr auto kStopCheckInterval = std::chrono::milliseconds(100);

// The comparison takes the same time wherever the texts differ; only unequal lengths return early.
// An empty token matches nothing, so a bridge built with one refuses its token-checked routes.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// JSON text as it stands (the replies of the program's commands are written once, by the command).
void send_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "application/json");
}

// A JSON value written here; text that is not UTF-8 is mended rather than failing the reply.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A failed call: 400 with the error text as a JSON string.
void send_error(httplib::Response& res, std::string_view text) { send_text(res, 400, dump(json(text))); }

// The same text for a wrong host, origin or token, so the reply does not tell which check failed.
void refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden", "text/plain");
}

}  // namespace

std::string new_bridge_token() { return util::to_hex(util::random_bytes(32)); }

// One open event stream. Emitting threads fill pending and the stream's worker empties it; mu
// guards both pending and closed.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pending;
  bool closed = false;
};

// The asset bundle and the access table are held by reference, so both must outlive the bridge.
struct Bridge::Impl {
  const AssetBundle& assets;
  const AccessTable& acl;
  // Set after construction, because its emit service needs the address of this Impl.
  std::unique_ptr<PlatformCommands> platform;
  CommandHandler handler;
  std::string token;
  httplib::Server server;
  std::thread thread;
  std::atomic<int> port{0};
  // Set once by stop() and not cleared again; waiting calls and event streams end when they see
  // it.
  std::atomic<bool> stopping{false};
  // Guards subs. Where a subscriber's own mutex is needed too, this one is taken first; the
  // reverse order could deadlock with broadcast_text().
  mutable std::mutex subs_mu;
  std::list<std::shared_ptr<Subscriber>> subs;
  // Limits the overflow warning to the first dropped event in the life of the bridge.
  std::atomic<bool> warned_overflow{false};
  // The Host and Origin a request must carry; set by start() before the listener runs.
  std::string expected_host;
  std::string expected_origin;

  Impl(const AssetBundle& a, const AccessTable& t, CommandHandler h, std::string tok)
      : assets(a), acl(t), handler(std::move(h)), token(std::move(tok)) {}

  std::string origin() const { return fmt::format("http://{}:{}", kLoopbackAddress, port.load()); }

  // Host, Origin and (for the bridge routes) token checks; true when the request may go on.
  bool admitted(const httplib::Request& req) const {
    if (req.get_header_value("Host") != expected_host) return false;
    // Browsers leave Origin out of ordinary same-origin GET requests, so its absence is accepted.
    if (req.has_header("Origin") && req.get_header_value("Origin") != expected_origin) return false;
    if (req.path.starts_with("/ipc/") || req.path == "/ipc") {
      return same_secret(req.get_header_value(std::string(kBridgeHeader).c_str()), token);
    }
    // The token comes in the query here because a browser's EventSource cannot set request
    // headers.
    if (req.path == "/events") return same_secret(req.get_param_value("bridge"), token);
    // Assets go out without a token, since the page must load before it can present one.
    return true;
  }

  void broadcast(std::string_view event, const json& payload) { broadcast_text(event, dump(payload)); }

  // Builds the frame once and only queues it, so an emitter does not wait for a reader; the socket
  // writes happen later on each stream's worker.
  void broadcast_text(std::string_view event, std::string_view payload) {
    // One "data:" line per line of the text (a stream reader joins them with line feeds again).
    std::string frame = fmt::format("event: {}\n", event);
    // A two-line text gives two data lines. An empty text still gives one empty data line, so the
    // event is not lost.
    for (std::size_t start = 0;;) {
      std::size_t end = payload.find('\n', start);
      frame += fmt::format("data: {}\n", payload.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // The blank line ends the event; without it the reader would keep collecting fields.
    frame += "\n";
    std::lock_guard lock(subs_mu);
    for (auto& s : subs) {
      std::lock_guard sl(s->mu);
      // A full queue drops the new event for this stream alone; the other streams still get it.
      if (s->pending.size() >= kMaxPendingEvents) {
        if (!warned_overflow.exchange(true)) log::warn("ui_host", "[bridge] an event stream is not reading; events dropped");
        continue;
      }
      s->pending.push_back(frame);
      s->cv.notify_one();
    }
  }

  // Decodes the body, asks the access table, then takes one of two paths: platform commands return
  // their value on this thread, and the program's commands settle through a callback this thread
  // waits for. The access check comes before the split, so it holds for both.
  void handle_ipc(const httplib::Request& req, httplib::Response& res) {
    const std::string command = req.matches[1];
    CallPayload payload;
    if (req.get_header_value("Content-Type").starts_with("application/octet-stream")) {
      payload.bytes = true;
      // Replaces the default empty object, so a byte body does not look like a call without
      // arguments.
      payload.json = nullptr;
      payload.raw = req.body;
    } else if (!req.body.empty()) {
      // With exceptions turned off, a parse failure comes back as a discarded value. An empty body
      // skips this step and keeps the default empty object.
      payload.json = json::parse(req.body, nullptr, false);
      if (payload.json.is_discarded()) {
        send_error(res, fmt::format("invalid args for command {}: the body is not JSON text", command));
        return;
      }
    }
    auto grant = acl.check(command, "main", RequestOrigin::Local);
    if (!grant) {
      send_error(res, grant.error().message);
      return;
    }
    if (is_plugin_command(command)) {
      // The platform's own commands take an object of named arguments.
      if (payload.bytes || !payload.json.is_object()) {
        send_error(res, fmt::format("invalid args for command {}: the body must be a JSON object", command));
        return;
      }
      Result<json> result = platform->invoke(command, payload.json, "main");
      if (result) send_text(res, 200, dump(*result));
      else send_error(res, result.error().message);
      return;
    }
    if (!handler) {
      send_error(res, fmt::format("Command {} not found", command));
      return;
    }
    // The program's commands: the reply's text goes out exactly as the command wrote it.
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    // Only the first settlement counts, as a second set_value would throw. Flag and promise are
    // shared, so a reply that arrives after this function has returned still finds them alive.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    try {
      handler(command, std::move(payload), [promise, answered](Result<std::string> r) {
        if (!answered->exchange(true)) promise->set_value(std::move(r));
      });
    } catch (const std::exception& e) {
      log::error("ui_host", "[bridge] command {} threw: {}", command, e.what());
      // The handler may have replied before it threw, hence the same flag. The exception's text
      // goes to the log and the page gets a general message.
      if (!answered->exchange(true)) promise->set_value(fail(fmt::format("command {} failed", command)));
    }
    // A call still running when the bridge stops is abandoned: its reply, if it comes, goes nowhere.
    while (future.wait_for(kStopCheckInterval) != std::future_status::ready) {
      // Looked at every 100 ms. Without it, stop() would have to wait for a command that may take
      // long or not finish at all.
      if (stopping.load()) {
        send_text(res, 503, dump(json("the program is ending")));
        return;
      }
    }
    Result<std::string> result = future.get();
    if (result) send_text(res, 200, std::move(*result));
    else send_error(res, result.error().message);
  }

  // Lists the subscriber and returns; the server then calls the provider repeatedly until it
  // returns false or the connection ends. Events emitted before the first write are already
  // queued.
  void handle_events(httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(subs_mu);
      subs.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            // Sent at once so the reader sees the stream open. The retry field sets its reconnect
            // delay to 1000 ms, and the line starting with a colon is a comment that raises no
            // event.
            static constexpr std::string_view kHello = "retry: 1000\n: connected\n\n";
            return sink.write(kHello.data(), kHello.size());
          }
          std::deque<std::string> batch;
          {
            std::unique_lock lock(sub->mu);
            // Wakes for an event or for closing. After 15 seconds with neither, the batch stays
            // empty and a ping goes out.
            sub->cv.wait_for(lock, kKeepAliveInterval,
                             [&] { return !sub->pending.empty() || sub->closed || stopping.load(); });
            if (sub->closed || stopping.load()) return false;
            // Takes the whole queue in one step, so the lock is free during the socket writes and
            // a slow reader does not hold up emitters.
            batch.swap(sub->pending);
          }
          if (batch.empty()) {
            static constexpr std::string_view kPing = ": ping\n\n";
            return sink.is_writable() && sink.write(kPing.data(), kPing.size());
          }
          for (const auto& frame : batch) {
            if (!sink.write(frame.data(), frame.size())) return false;
          }
          return true;
        },
        [this, sub](bool) {
          // Runs when the server lets go of the stream, however it ended, so broadcasts no longer
          // fill a queue nobody reads.
          std::lock_guard lock(subs_mu);
          subs.remove(sub);
        });
  }
};

Bridge::Bridge(const AssetBundle& assets, const AccessTable& acl, PlatformServices platform, CommandHandler handler,
               std::string token)
    : impl_(std::make_unique<Impl>(assets, acl, std::move(handler), std::move(token))) {
  // The callbacks keep this bare pointer. It stays valid for them because Impl owns both the
  // server and the platform commands that call them.
  Impl* impl = impl_.get();
  platform.emit = [impl](const std::string& event, const json& payload) { impl->broadcast(event, payload); };
  impl_->platform = std::make_unique<PlatformCommands>(std::move(platform));

  auto& svr = impl_->server;
  // The server takes ownership of the pool.
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  svr.set_payload_max_length(kMaxBodyBytes);
  // No SO_REUSEPORT: a port in use must fail to bind instead of being shared with another listener.
  // TCP_NODELAY (inherited by accepted connections): replies go out at once, not after a delayed ACK.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  svr.set_keep_alive_max_count(1000);
  // Runs before a route is chosen, so new routes get the host and origin checks too; one that
  // needs the token must also be named in admitted().
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    if (impl->admitted(req)) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post(R"(/ipc/(.+))", [impl](const httplib::Request& req, httplib::Response& res) { impl->handle_ipc(req, res); });
  svr.Get("/events", [impl](const httplib::Request&, httplib::Response& res) { impl->handle_events(res); });
  // Must be registered last: routes are tried in order and this pattern matches "/events" as well.
  svr.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) {
    auto served = impl->assets.serve(req.path);
    if (!served) {
      res.status = 404;
      res.set_content(served.error().message, "text/plain; charset=utf-8");
      return;
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    if (served->csp) {
      res.set_header("Content-Security-Policy", *served->csp);
      res.set_header("Cache-Control", "no-cache");
    }
    res.set_content(std::move(served->body), served->mime_type.c_str());
  });
}

Bridge::~Bridge() { stop(); }

// Binds on the caller's thread, so a port in use is reported here and not lost in the listener
// thread. The expected Host and Origin are stored before that thread starts, so the first request
// is already checked against the final values.
Result<int> Bridge::start(int port) {
  auto& svr = impl_->server;
  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port(std::string(kLoopbackAddress));
  } else if (svr.bind_to_port(std::string(kLoopbackAddress), port)) {
    bound = port;
  }
  if (bound <= 0) return fail(fmt::format("UI_HOST_BIND: cannot listen on {}:{}", kLoopbackAddress, port));
  impl_->port = bound;
  impl_->expected_host = fmt::format("{}:{}", kLoopbackAddress, bound);
  impl_->expected_origin = impl_->origin();
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only ends a server that is already running: wait for the listener to be up.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

// The first call does the work and later ones return at once. Streams are woken before the server
// stops, so their workers do not sit out the keep-alive wait. It must not run on a request's
// worker thread, which the join would then be waiting for.
void Bridge::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  {
    std::lock_guard lock(impl_->subs_mu);
    for (auto& s : impl_->subs) {
      std::lock_guard sl(s->mu);
      // A stream that is added after this loop ends as well, because stopping was set before it.
      s->closed = true;
      s->cv.notify_all();
    }
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Bridge::port() const { return impl_->port.load(); }
std::string Bridge::origin() const { return impl_->origin(); }
// The token sits in the fragment, which browsers do not send, so it is not part of the page
// request.
std::string Bridge::ui_url() const { return fmt::format("{}/#bridge={}", impl_->origin(), impl_->token); }
const std::string& Bridge::token() const { return impl_->token; }

void Bridge::emit(std::string_view event, const json& payload) { impl_->broadcast(event, payload); }
void Bridge::emit_all(std::string_view event, const json& payload) { impl_->broadcast(event, payload); }
// The last argument is ignored because streams are not tied to a window.
void Bridge::emit_text(std::string_view event, std::string_view json_text, bool) {
  impl_->broadcast_text(event, json_text);
}

std::size_t Bridge::subscriber_count() const {
  std::lock_guard lock(impl_->subs_mu);
  return impl_->subs.size();
}

}  // namespace zembra::ui_host
