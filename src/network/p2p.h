#pragma once
// Files between devices over QUIC: a file server per start (one UDP port, one folder), the sender (one
// unidirectional stream per file: a 16-byte one-time token, an 8-byte little-endian name length, the
// UTF-8 name, the bytes to the end of the stream), the server commands' state, and the request that asks
// a peer to push a file to this node.
//
// Every connection is keyed by the organisation's channel key (TLS 1.3 with that pre-shared key): a host
// without it can neither send nor receive a byte. The receive folder of file requests takes only a stream
// whose token this node handed out for that one file; a server the user started takes any file of a
// device of the organisation and never replaces a file already there.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/p2p_header.h"
#include "network/channel/statement.h"
#include "network/quic/quic.h"
#include "platform/clock.h"
#include "records/sync_peer.h"
#include "util/result.h"

namespace zembra::p2p {

inline constexpr std::uint64_t kMaxFileBytes = 524'288'000;  // per file, both directions
inline constexpr std::size_t kMaxConnections = 16;  // per server, at once
inline constexpr std::size_t kMaxConnectionsPerAddress = 4;
inline constexpr std::uint64_t kReceiveFolderCap = 2ull << 30;  // all files in the receive folder
inline constexpr const char* kServerName = "zembra-p2p";

// The key material of the organisation's transfers (from its id; see util/org_key.h).
quic::Psk transfer_key(std::string_view org_id);

// The address file servers bind and senders send from: ZEMBRA_SYNC_ADDR when it holds an IPv4 address,
// else the wildcard.
asio::ip::address_v4 transfer_address();

// The one-time tokens of pending file requests. A token names the file the request expects; the receive
// folder's server takes a stream only with a token handed out and not used yet, stores it under the
// expected name and records the outcome, which the request waits for.
class FileTokens {
 public:
  // A new token (32 hex characters) for a file to be stored as `expected_name`, sent from `sender` (the
  // peer asked for it; its address keeps a place at the receiving server while the token is pending).
  std::string issue(std::string expected_name, std::optional<asio::ip::address> sender = std::nullopt);
  // Whether a pending token awaits a file from `address`.
  bool awaits_from(const asio::ip::address& address);
  // The receiver's side: the expected name of a pending token, which is used up by this call.
  std::optional<std::string> take(std::span<const std::uint8_t, kTokenBytes> token);
  // The receiver's side: how the token's file ended (its stored path, or why it was refused).
  void settle(std::span<const std::uint8_t, kTokenBytes> token, Result<std::string> outcome);
  // The requester's side: the outcome once there is one (the token is then forgotten).
  std::optional<Result<std::string>> outcome(const std::string& token);
  // The requester gave up: the token is no longer accepted.
  void withdraw(const std::string& token);

 private:
  struct Entry {
    std::string expected_name;
    std::optional<asio::ip::address> sender;
    bool taken = false;
    std::optional<Result<std::string>> outcome;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by hex token
};

// Registered by setup with no address; the file server's start records its bound address here.
struct P2pServerState {
  mutable std::mutex mu;
  std::optional<std::string> server_addr;
  // Every server started in this run: its address and the folder it writes into.
  std::vector<std::pair<std::string, std::filesystem::path>> servers;
  // The servers of file requests' receive folders (token-only), by folder and organisation key identity
  // ("{folder}\n{identity}").
  std::map<std::string, std::string> request_servers;
  std::shared_ptr<FileTokens> tokens = std::make_shared<FileTokens>();
};

// The bound address of the file server as text, or "" when none has been started in this run.
std::string server_addr(const P2pServerState& state);

// The next chunk of a file being sent: bytes, empty at the end, or an error text. Called on the
// runtime's blocking pool.
using ChunkSource = std::function<Result<std::vector<std::uint8_t>>()>;

// What a sender brings: the key, the token (32 hex characters; empty: none, a user's own send), and the
// test seams.
struct SendOptions {
  quic::Psk key;
  std::string token;
  std::chrono::milliseconds credit_timeout{30'000};
  std::optional<asio::ip::address_v4> local_address;  // nullopt: transfer_address()
};

// Sends `data` as the file `file_name` to the server at `peer_addr` ("IP:port", IPv6 in brackets).
asio::awaitable<Result<void>> send_file(SendOptions options, std::string peer_addr, std::string file_name,
                                        std::vector<std::uint8_t> data);
// The same with the bytes drawn from `next` as the stream takes them; answers the count sent.
asio::awaitable<Result<std::uint64_t>> send_stream(SendOptions options, std::string peer_addr, std::string file_name,
                                                   ChunkSource next);

// How a server deals with slow or idle peers (the defaults; tests shorten them).
struct ServerLimits {
  std::uint64_t max_file_bytes = kMaxFileBytes;
  std::chrono::milliseconds handshake{10'000};   // until the handshake completes
  std::chrono::milliseconds stream_head{10'000};  // from a connection's start or last file to a whole head
  // A stream's body must bring at least this many bytes in every period, or it is dropped.
  std::chrono::milliseconds rate_period{10'000};
  std::uint64_t min_bytes_per_period = 64 * 1024;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_per_address = kMaxConnectionsPerAddress;
};

struct ServerOptions {
  quic::Psk key;
  // Set for the receive folder of file requests: only streams with a pending token are stored, under the
  // token's name; the folder's total is capped at `folder_cap`. Unset: a user's server.
  std::shared_ptr<FileTokens> tokens;
  std::uint64_t folder_cap = kReceiveFolderCap;
  std::optional<asio::ip::address_v4> bind_address;  // nullopt: transfer_address()
  ServerLimits limits;
  quic::ClientHelloObserver client_hello;  // tests: sees every incoming ClientHello
};

// Starts a further file server writing into `dest_dir`; answers the address it is bound to and its port,
// "{address}:{port}" (the sync address, or "0.0.0.0" when it listens on every address). Removes the transfer leftovers (".zembra-recv-*.part") of an earlier run from the
// folder first; the folder itself is neither created nor checked.
Result<std::string> start_server(const std::string& dest_dir, ServerOptions options);

// Removes the temporary files an interrupted transfer left in `folder` (".zembra-recv-*.part").
void remove_leftovers(const std::filesystem::path& folder);

// ---- commands

// p2p_send_file: streams the file at `file_path` from disk; "P2P_SENT: {} ({} bytes) → {}".
asio::awaitable<Result<std::string>> p2p_send_file(quic::Psk key, std::string peer_addr, std::string file_path);
// p2p_start_server: starts a server on `dest_dir` (taking files from the organisation's devices) and
// records it.
Result<std::string> p2p_start_server(P2pServerState& state, quic::Psk key, const std::string& dest_dir);

// What request_file_from_peer needs from the layers above.
struct FileRequestContext {
  // The peer map's entry for a node id (nullopt: not in the map); an error text when the map is unusable.
  std::function<Result<std::optional<records::SyncPeer>>(const std::string&)> find_peer;
  // Whether the node is a peer of the organisation at all (a `sync_peers` row), reachable now or not; empty:
  // every node not in the map is taken for one that is away.
  std::function<bool(const std::string&)> still_a_peer;
  std::function<std::string()> org_id;  // this node's organisation id (run on the blocking pool)
  std::filesystem::path receive_folder;
  platform::Clock* clock = nullptr;  // nullptr: the real clock
  std::chrono::milliseconds wait{30'000};
  std::chrono::milliseconds poll{500};
  std::chrono::milliseconds connect_limit{10'000};  // the TCP connect to the peer
  std::chrono::milliseconds reply_limit{30'000};    // the peer's reply, from the connect
  std::optional<asio::ip::address_v4> local_address;  // nullopt: transfer_address()
  std::string self_node_id;  // what this node states inside the channel
  ServerOptions server;  // for the receive folder's server (key and tokens are filled in)
};

// The text the user sees when the peer no longer has the file.
inline constexpr const char* kFileGoneText = "The other device no longer has this file.";

// request_file_from_peer: asks the peer to push `source_path` to this node's receive-folder server with a
// one-time token, and waits for that token's file; answers its local path.
asio::awaitable<Result<std::string>> request_file_from_peer(P2pServerState& state, FileRequestContext ctx,
                                                            std::string node_id, std::string source_path);

// The one exchange of a file request over the sync transport: connects to host:port (from `local`) through
// the organisation's channel, states `self` and checks that the node there states `peer_node_id`, writes
// `body` as one frame and answers the reply frame, within the limits.
asio::awaitable<Result<std::string>> exchange_file_request(std::string host, std::int64_t port, std::string body,
                                                           const std::string& org_id, asio::ip::address_v4 local,
                                                           std::chrono::milliseconds connect_limit,
                                                           std::chrono::milliseconds reply_limit,
                                                           network::channel::Statement self,
                                                           std::string peer_node_id);

}  // namespace zembra::p2p
