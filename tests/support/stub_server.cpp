/*
 * Runs an HTTP server on its own thread and answers from a table of scripted routes. A request is
 * first recorded and announced to waiting tests, then matched by method and path, then answered at
 * once, after a delay or in chunks. One mutex guards the routes, the recorded requests and the
 * stop flag, and one condition variable wakes both tests waiting for a request and slow replies
 * that a stop must cut short. The embedding table is a computed route on top of this, with its own
 * lock.
 */
#include "support/stub_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace zembra::test {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter because tolower is undefined for a negative char.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// When fn is empty, sequence must hold at least one reply, since pick() computes size() - 1.
// `next` counts the replies handed out and stops at the size of the sequence.
struct Route {
  std::vector<StubReply> sequence;
  std::size_t next = 0;
  std::function<StubReply(const StubRequest&)> fn;
};

}  // namespace

// With a repeated header, the first one in stored order is returned.
std::optional<std::string> StubRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct StubServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;
  mutable std::mutex mu;
  std::condition_variable cv;  // request arrivals and stop
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<StubRequest> requests;

  // Sleeps for `d` unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the value of the predicate, so true means stopping and is negated. The
    // mutex is released during the wait, so other requests go on.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  StubReply pick(const StubRequest& r) {
    // The function is copied out and called after the lock is released. It may therefore call
    // methods such as count(), which would deadlock on mu otherwise.
    std::function<StubReply(const StubRequest&)> fn;
    {
      std::lock_guard lock(mu);
      auto it = routes.find({r.method, r.path});
      if (it == routes.end()) return StubReply{404, "no stub for " + r.method + " " + r.path, "text/plain"};
      Route& route = it->second;
      if (!route.fn) {
        // With two replies, `next` runs 0, 1, 2 and then stays, so the indexes used are 0, 1, 1,
        // 1.
        StubReply reply = route.sequence[std::min(route.next, route.sequence.size() - 1)];
        if (route.next < route.sequence.size()) ++route.next;
        return reply;
      }
      fn = route.fn;
    }
    return fn(r);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    StubRequest r;
    r.method = req.method;
    r.path = req.path;
    // The target is the raw request text, so "/a?x=1%202" gives the query "x=1%202", still
    // encoded.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    {
      // Recording comes before the reply is chosen, so requests without a route count too, and a
      // waiting test can wake while a delayed reply is still pending. The lock must end here
      // because pick() takes it again.
      std::lock_guard lock(mu);
      requests.push_back(r);
    }
    cv.notify_all();

    StubReply reply = pick(r);
    if (reply.delay.count() > 0 && !pause(reply.delay)) {
      res.status = 503;
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.chunks.empty()) {
      res.set_content(reply.body, reply.content_type);
      return;
    }
    // The provider runs after handle() has returned and is stored as a copyable function, so the
    // chunks move from the local reply into shared ownership.
    auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
    const auto gap = reply.chunk_delay;
    res.set_chunked_content_provider(reply.content_type, [this, chunks, gap, i = std::size_t{0}](
                                                             size_t, httplib::DataSink& sink) mutable {
      // The library calls this repeatedly and each call sends one chunk: with three chunks, the
      // fourth call finds i at 3 and ends the stream.
      if (i >= chunks->size()) {
        sink.done();
        return true;
      }
      // Returning false breaks off the stream when the server stops during a gap.
      if (i > 0 && gap.count() > 0 && !pause(gap)) return false;
      const std::string& c = (*chunks)[i++];
      return sink.write(c.data(), c.size());
    });
  }
};

StubServer::StubServer(std::string host) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.host = std::move(host);
  auto h = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server.Get(".*", h);
  s.server.Post(".*", h);
  s.server.Put(".*", h);
  s.server.Patch(".*", h);
  s.server.Delete(".*", h);
  s.server.Options(".*", h);
  // Binding happens here and not on the thread, so port() and url() are right once the constructor
  // returns. A failure can still throw, as no thread is running yet.
  s.port = s.server.bind_to_any_port(s.host);
  if (s.port <= 0) throw std::runtime_error("stub server: cannot bind " + s.host);
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !s.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StubServer::~StubServer() { stop(); }

void StubServer::stop() {
  {
    // The flag is set and announced before the server is stopped; otherwise the join below would
    // wait until every slow reply had run its full delay.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int StubServer::port() const { return impl_->port; }
std::string StubServer::url() const { return "http://" + impl_->host + ":" + std::to_string(impl_->port); }

void StubServer::on(const std::string& method, const std::string& path, StubReply reply) {
  on_sequence(method, path, {std::move(reply)});
}

void StubServer::on_sequence(const std::string& method, const std::string& path, std::vector<StubReply> replies) {
  // An empty list becomes one default reply, status 200 with an empty body, which keeps the
  // sequence non-empty for pick().
  if (replies.empty()) replies.emplace_back();
  std::lock_guard lock(impl_->mu);
  // Scripting a route again replaces it, and the new sequence starts from its first reply.
  impl_->routes[{method, path}] = Route{std::move(replies), 0, {}};
}

void StubServer::on_call(const std::string& method, const std::string& path,
                         std::function<StubReply(const StubRequest&)> fn) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = Route{{}, 0, std::move(fn)};
}

std::vector<StubRequest> StubServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Counts requests of every method; the query is not part of the path, so "/a" and "/a?x=1" both
// count for "/a".
std::size_t StubServer::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                [&](const StubRequest& r) { return r.path == path; }));
}

std::optional<StubRequest> StubServer::wait_for(const std::string& path, std::chrono::milliseconds timeout,
                                                std::size_t n) {
  std::unique_lock lock(impl_->mu);
  std::optional<StubRequest> found;
  // The predicate is checked before the first wait, so requests that arrived earlier count. It
  // counts from the start of the list, which clear_requests() resets.
  impl_->cv.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& r : impl_->requests)
      if (r.path == path && ++seen == n) {
        found = r;
        return true;
      }
    return false;
  });
  return found;
}

void StubServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

struct EmbeddingTable::Texts {
  std::mutex mu;
  std::map<std::string, std::vector<float>> vectors;
};

EmbeddingTable::EmbeddingTable(StubServer& server, std::string unknown_body) : texts_(std::make_shared<Texts>()) {
  // The handler holds its own reference to the texts, so the route keeps working if the table is
  // destroyed before the server.
  server.on_call("POST", "/api/embed", [texts = texts_, unknown_body](const StubRequest& req) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which
    // is_object() then rejects.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    const std::string input = body.is_object() ? body.value("input", "") : "";
    std::lock_guard lock(texts->mu);
    auto it = texts->vectors.find(input);
    if (it == texts->vectors.end()) return StubReply{.status = 404, .body = unknown_body};
    // The vector is wrapped in an outer array: 0.5 and 1 are sent as {"embeddings":[[0.5,1.0]]}.
    return StubReply{.body = nlohmann::json{{"embeddings", nlohmann::json::array({it->second})}}.dump()};
  });
}

void EmbeddingTable::set(const std::string& text, std::vector<float> vector) {
  std::lock_guard lock(texts_->mu);
  texts_->vectors[text] = std::move(vector);
}

}  // namespace zembra::test
