#pragma once
// Requests to a peer node's sync HTTP service (GET only), over the organisation's channel: the peer must
// prove the organisation's key before anything is sent, and nothing goes in clear. Each request has a
// total time-out and its body is read up to the sync frame limit: a service on the LAN cannot fill this
// node's memory.
//
//   auto get = admin::peer_get(requests.credentials, base, "/api/v1/sync/status", requests.status_timeout);
//   Result<admin::PeerReply> r = co_await std::move(get);
#include <chrono>
#include <cstddef>
#include <string>

#include <asio.hpp>

#include "network/channel/channel.h"
#include "tcp_sync/frame.h"
#include "util/result.h"

namespace zembra::admin {

// How peer requests are made: the organisation's channel credentials (the caller's; empty ones reach no
// peer) and how long each kind of request may take in all (tests shorten them).
struct PeerRequests {
  std::chrono::milliseconds status_timeout{5'000};
  std::chrono::milliseconds journal_timeout{30'000};
  network::channel::Credentials credentials{};
};

// The most body bytes read from a peer.
inline constexpr std::size_t kPeerBodyLimit = tcp_sync::kMaxFrameBytes;

struct PeerReply {
  int status = 0;
  std::string body{};         // read only for a 2xx status
  bool too_large = false;     // the body went past kPeerBodyLimit (what was read is dropped)
  std::string body_error{};   // the transfer failed after the status line: the body could not be read
};

// GET `path` of the service at `base` ("http://host:port"). Fails when no status line came (an address
// that is not http://host:port, no organisation key, connection, handshake, time-out) with the channel's
// description.
asio::awaitable<Result<PeerReply>> peer_get(network::channel::Credentials credentials, std::string base,
                                            std::string path, std::chrono::milliseconds timeout);

}  // namespace zembra::admin
