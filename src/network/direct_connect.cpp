#include "network/direct_connect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "network/discovery.h"
#include "platform/log.h"
#include "platform/own_thread.h"

namespace zembra::network {
namespace {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// The system's resolution of `host` (numeric addresses included), or its error text.
Result<Endpoints> resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // ai_family 0: IPv4 and IPv6 alike.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  if (rc != 0) return fail(::gai_strerror(rc));
  Endpoints out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    asio::ip::tcp::endpoint ep;
    if (a->ai_addrlen <= ep.capacity()) {
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.push_back(ep);
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return fail("no address");
  return out;
}

// The attempt as a plain struct whose operator() is the coroutine: g++ 12 destroys by-value coroutine
// parameters twice when the call stands inside a co_await (see platform/runtime.h).
struct Attempt {
  platform::EventSink* events;
  std::string ip;
  std::uint16_t port;
  platform::Runtime* rt;
  std::chrono::nanoseconds limit;
  Endpoints endpoints{};

  // Tries the addresses in order; the last error when none accepts.
  asio::awaitable<Result<void>> connect_any() {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec, ep] = co_await asio::async_connect(socket, endpoints, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    asio::error_code ignored;
    socket.close(ignored);  // nothing sent, nothing read
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> operator()() {
    const std::string target = fmt::format("{}:{}", ip, port);
    log::info("network", "[network] Direct IP connect attempt: {}", target);
    const auto timeout_text = fmt::format("DIRECT_CONNECT_TIMEOUT: No response from {} within 3 seconds", target);
    auto failed_text = [&](const std::string& why) {
      return fmt::format("DIRECT_CONNECT_FAILED: Could not reach {} — {}", target, why);
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Resolution on a thread of its own: at the deadline it is abandoned, not waited for.
    // (Built outside the co_await: g++ 12 destroys temporaries of a co_await expression twice.)
    auto job = platform::own_thread::run<Result<Endpoints>>(
        rt->executor(), [host = ip, p = port](const platform::http::CancelToken&) { return resolve(host, p); });
    auto resolved = co_await rt->with_timeout(std::move(job), limit);
    if (!resolved) co_return fail(timeout_text);
    if (!*resolved) co_return fail(failed_text(resolved->error().message));
    endpoints = std::move(**resolved);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) co_return fail(timeout_text);
    auto connecting = connect_any();
    auto connected = co_await rt->with_timeout(std::move(connecting), left);
    if (!connected) co_return fail(timeout_text);
    if (!*connected) co_return fail(failed_text(connected->error().message));
    log::info("network", "[network] Direct IP connected: {} — emitting node-discovered", target);
    if (events != nullptr) {
      try {
        events->emit_all("node-discovered",
                         node_discovered_payload(fmt::format("direct-{}", target), {ip}, port, "direct_ip_fallback"));
      } catch (...) {
      }
    }
    co_return Result<void>{};
  }
};

}  // namespace

asio::awaitable<Result<void>> connect_direct_ip(platform::EventSink* events, std::string ip, std::uint16_t port,
                                                platform::Runtime* runtime, std::chrono::nanoseconds limit) {
  platform::Runtime& rt = runtime ? *runtime : platform::shared_runtime();
  return asio::co_spawn(rt.executor(), Attempt{events, std::move(ip), port, &rt, limit}, asio::use_awaitable);
}

}  // namespace zembra::network
