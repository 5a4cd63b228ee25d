#pragma once
// The peer file server's managed state: the address of the server last started in this run.
#include <mutex>
#include <optional>
#include <string>

namespace zembra::p2p {

// Registered by setup with no address; the file server's start records its bound address here.
struct P2pServerState {
  mutable std::mutex mu;
  std::optional<std::string> server_addr;
};

// The bound address of the file server as text, or "" when none has been started in this run.
std::string server_addr(const P2pServerState& state);

}  // namespace zembra::p2p
