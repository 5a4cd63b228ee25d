#pragma once
// Files between devices over QUIC: a file server per start (an ephemeral UDP port, one folder), the
// sender (one unidirectional stream per file: an 8-byte little-endian name length, the UTF-8 name, the
// bytes to the end of the stream), the server commands' state, and the request that asks a peer to push
// a file to this node.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/quic/quic.h"
#include "platform/clock.h"
#include "records/sync_peer.h"
#include "util/result.h"

namespace zembra::p2p {

inline constexpr std::uint64_t kMaxFileBytes = 524'288'000;  // per file, both directions
inline constexpr std::uint64_t kMaxNameBytes = 4096;
inline constexpr std::size_t kMaxConnections = 16;  // per server, at once
inline constexpr const char* kServerName = "zembra-p2p";

// Registered by setup with no address; the file server's start records its bound address here.
struct P2pServerState {
  mutable std::mutex mu;
  std::optional<std::string> server_addr;
  // Every server started in this run: its address and the folder it writes into.
  std::vector<std::pair<std::string, std::filesystem::path>> servers;
};

// The bound address of the file server as text, or "" when none has been started in this run.
std::string server_addr(const P2pServerState& state);

// The client's certificate verifier: every server certificate is accepted. Nothing exchanges or pins the
// servers' certificates (pinning would need a key in the request frame and a field in the user interface).
struct SkipServerVerification {
  std::string_view debug_text() const { return "SkipServerVerification"; }
  bool verify_server_cert() const { return true; }
  bool verify_tls12_signature() const { return true; }
  bool verify_tls13_signature() const { return true; }
  // What the client offers, in order (GnuTLS names of ecdsa_secp256r1_sha256, ecdsa_secp384r1_sha384,
  // rsa_pss_rsae_sha256, rsa_pss_rsae_sha384, ed25519).
  std::vector<std::string> supported_verify_schemes() const {
    return {"ECDSA-SECP256R1-SHA256", "ECDSA-SECP384R1-SHA384", "RSA-PSS-RSAE-SHA256", "RSA-PSS-RSAE-SHA384",
            "EdDSA-Ed25519"};
  }
  bool requires_raw_public_keys() const { return false; }
  std::vector<std::string> root_hint_subjects() const { return {}; }
};

// The final component of a path, with "/" and (when `backslash`) "\" as separators and separators at
// the end ignored; nullopt for none ("", ".", "..", a bare drive root).
std::optional<std::string> final_component(std::string_view path, bool backslash);

// Sends `data` as the file `file_name` to the server at `peer_addr` ("IP:port", IPv6 in brackets).
asio::awaitable<Result<void>> send_file(std::string peer_addr, std::string file_name, std::vector<std::uint8_t> data);

// The next chunk of a file being sent: bytes, empty at the end, or an error text. Called on the
// runtime's blocking pool.
using ChunkSource = std::function<Result<std::vector<std::uint8_t>>()>;
// The same as send_file with the bytes drawn from `next` as the stream takes them; answers the count sent.
asio::awaitable<Result<std::uint64_t>> send_stream(std::string peer_addr, std::string file_name, ChunkSource next);

// Starts a further file server writing into `dest_dir`; answers "0.0.0.0:{port}". The folder is neither
// created nor checked. `client_hello` (tests) sees every incoming ClientHello.
Result<std::string> start_server(const std::string& dest_dir, quic::ClientHelloObserver client_hello = {});

// ---- commands

// p2p_send_file: streams the file at `file_path` from disk; "P2P_SENT: {} ({} bytes) → {}".
asio::awaitable<Result<std::string>> p2p_send_file(std::string peer_addr, std::string file_path);
// p2p_start_server: starts a server on `dest_dir` and records it.
Result<std::string> p2p_start_server(P2pServerState& state, const std::string& dest_dir);

// What request_file_from_peer needs from the layers above.
struct FileRequestContext {
  // The peer map's entry for a node id (nullopt: not in the map); an error text when the map is unusable.
  std::function<Result<std::optional<records::SyncPeer>>(const std::string&)> find_peer;
  std::function<std::string()> org_id;  // this node's organisation id (run on the blocking pool)
  std::filesystem::path receive_folder;
  platform::Clock* clock = nullptr;  // nullptr: the real clock
  std::chrono::milliseconds wait{30'000};
  std::chrono::milliseconds poll{500};
};
// request_file_from_peer: asks the peer to push `source_path` to this node's file server and waits for
// the new file in the receive folder; answers its local path.
asio::awaitable<Result<std::string>> request_file_from_peer(P2pServerState& state, FileRequestContext ctx,
                                                            std::string node_id, std::string source_path);

}  // namespace zembra::p2p
