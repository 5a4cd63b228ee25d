// Loopback round trips through the HTTP client: a small GET, a 64 KiB POST and a streamed reply.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <thread>

#include "platform/http.h"
#include "ratio.h"

namespace http = zembra::platform::http;

namespace {

// An in-process server answers on its own thread while the benchmarks time whole client calls
// against it. The first benchmark to ask for it builds it, and all three then share that one
// instance until the program exits. Each benchmark builds its request before the loop, so server
// start-up and request set-up stay out of the timings. Replies are checked inside the loop, so a
// failed call is reported as an error instead of passing for a fast one.
struct Server {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  Server() {
    svr.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    svr.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // The counter lives in the provider, and each request gets a new provider, so every reply
      // starts at 0. Calls 1 to 100 write one 21-byte event each and call 101 ends the reply: 2100
      // bytes of events in all.
      res.set_chunked_content_provider("text/event-stream", [i = 0](size_t, httplib::DataSink& sink) mutable {
        if (i++ == 100) {
          sink.done();
          return true;
        }
        static const std::string line = "data: {\"t\":\"token\"}\n\n";
        return sink.write(line.data(), line.size());
      });
    });
    // Binding comes first so that url() has the port before any request is made. listen_after_bind
    // blocks until the server stops, hence the thread.
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes the listening call return; without it join() would wait forever.
    svr.stop();
    thread.join();
  }
  std::string url(const char* path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

Server& server() {
  static Server s;
  return s;
}

void BM_HttpGetRoundTrip(benchmark::State& state) {
  const http::Request req{.url = server().url("/ping"), .timeout = std::chrono::seconds(5)};
  for (auto _ : state) {
    auto res = http::send(req);
    if (!res || res->body != "pong") state.SkipWithError("request failed");
  }
}
// Wall time, because the server works on another thread and the caller mostly waits on the socket.
BENCHMARK(BM_HttpGetRoundTrip)->UseRealTime();

void BM_HttpPost64KiB(benchmark::State& state) {
  const http::Request req{.method = "POST",
                          .url = server().url("/echo"),
                          .headers = {{"Content-Type", "application/octet-stream"}},
                          .body = std::string(64 * 1024, 'x'),
                          .timeout = std::chrono::seconds(5)};
  for (auto _ : state) {
    auto res = http::send(req);
    // The server answers with the size it received, 64 * 1024 = 65536, which proves that the whole
    // body arrived.
    if (!res || res->body != "65536") state.SkipWithError("request failed");
  }
  state.SetBytesProcessed(state.iterations() * 64 * 1024);
}
BENCHMARK(BM_HttpPost64KiB)->UseRealTime();

void BM_HttpStream100Events(benchmark::State& state) {
  const http::Request req{.url = server().url("/stream"), .timeout = std::chrono::seconds(5)};
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto res = http::send_streaming(
        req, [](const http::Response&) { return true; },
        [&](std::string_view chunk) {
          bytes += chunk.size();
          return true;
        });
    if (!res || bytes == 0) state.SkipWithError("stream failed");
  }
}
BENCHMARK(BM_HttpStream100Events)->UseRealTime();

}  // namespace

// No baseline of its own: the figures are the times above.
ZEMBRA_BENCH_MAIN_WITH_RATIOS();
