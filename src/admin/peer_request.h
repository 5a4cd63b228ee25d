#pragma once
// Requests to a peer node's sync HTTP service (GET only), each on a thread of its own with a total
// time-out, the body read up to the sync frame limit: a service on the LAN cannot fill this node's memory.
//
//   auto get = admin::peer_get(base + "/api/v1/sync/status", requests.status_timeout);
//   Result<admin::PeerReply> r = co_await std::move(get);
#include <chrono>
#include <cstddef>
#include <string>

#include <asio.hpp>

#include "tcp_sync/frame.h"
#include "util/result.h"

namespace zembra::admin {

// How long each kind of peer request may take in all (tests shorten them).
struct PeerRequests {
  std::chrono::milliseconds status_timeout{5'000};
  std::chrono::milliseconds journal_timeout{30'000};
};

// The most body bytes read from a peer.
inline constexpr std::size_t kPeerBodyLimit = tcp_sync::kMaxFrameBytes;

struct PeerReply {
  int status = 0;
  std::string body{};         // read only for a 2xx status
  bool too_large = false;     // the body went past kPeerBodyLimit (what was read is dropped)
  std::string body_error{};   // the transfer failed after the status line: the body could not be read
};

// The request fails (no status line came: connection, time-out) with the HTTP client's description.
asio::awaitable<Result<PeerReply>> peer_get(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace zembra::admin
