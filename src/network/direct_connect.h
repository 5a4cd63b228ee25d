#pragma once
// Direct connection by address, for a node that discovery cannot see: checks that something accepts TCP
// connections at ip:port within 3 seconds (name resolution included) and announces it to the UI with
// "node-discovered", type "direct_ip_fallback". Nothing is sent on the connection and nothing is stored.
#include <chrono>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "platform/events.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace zembra::network {

inline constexpr std::chrono::seconds kDirectConnectTimeout{3};

// Errors: "DIRECT_CONNECT_TIMEOUT: No response from {target} within 3 seconds" and
// "DIRECT_CONNECT_FAILED: Could not reach {target} — {reason}".
asio::awaitable<Result<void>> connect_direct_ip(platform::EventSink* events, std::string ip, std::uint16_t port,
                                                platform::Runtime* runtime = nullptr,
                                                std::chrono::nanoseconds limit = kDirectConnectTimeout);

}  // namespace zembra::network
