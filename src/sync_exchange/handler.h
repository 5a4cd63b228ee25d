#pragma once
// The accepting side of the sync transport: one request frame per connection of the device channel (the
// peer has proved the organisation's key before this runs), read within a deadline for the whole frame,
// parsed off the IO threads within a memory budget, and told apart into a change set (merged into this
// database) and a file request (answered, then the file pushed over QUIC).
//
//   auto ctx = tcp_sync::make_exchange(org_id, pool);
//   auto r = co_await tcp_sync::handle_message(stream, ctx, peer_address, stated);   // error text to log
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "network/channel/channel.h"
#include "network/channel/statement.h"
#include "network/p2p.h"
#include "platform/runtime.h"
#include "sync_exchange/apply.h"
#include "tcp_sync/frame.h"
#include "util/result.h"

namespace zembra::tcp_sync {

inline constexpr std::uint64_t kMaxRequestedFileBytes = 524'288'000;
inline constexpr std::size_t kMaxFilesAtOnce = 2;
inline constexpr std::chrono::seconds kFrameLimit{30};  // one whole request frame, from the first byte
inline constexpr std::size_t kMaxRowsPerFrame = 100'000;  // change rows in one change set

// The stream a request arrives on: the device channel, already authenticated.
using PeerStream = network::channel::Stream;

// Sends a file over QUIC: receiver address ("IP:port"), name, the requester's one-time token, the bytes as
// they are read; answers the count sent.
using SendFile =
    std::function<asio::awaitable<Result<std::uint64_t>>(std::string, std::string, std::string, p2p::ChunkSource)>;

// A counting slot for tasks: waiting suspends the task. At most `capacity` holders at once.
class Slots {
 public:
  Slots(asio::any_io_executor ex, std::size_t capacity) : slots_(std::move(ex), capacity) {}
  asio::awaitable<void> acquire() { co_await slots_.async_send(asio::error_code{}, 0, asio::use_awaitable); }
  // A place when one is free now.
  bool try_acquire() { return slots_.try_send(asio::error_code{}, 0); }
  void release() {
    slots_.try_receive([](asio::error_code, int) {});
  }

 private:
  asio::experimental::concurrent_channel<void(asio::error_code, int)> slots_;
};

// What every connection of one listener shares.
struct Exchange {
  std::string org_id;
  db::DbPool pool;
  // What this device states inside each channel (network/channel/statement.h): its node id and the
  // database's epoch.
  network::channel::Statement self;
  platform::Runtime* runtime = nullptr;  // database and file work runs on its blocking pool
  std::chrono::milliseconds frame_limit{kFrameLimit};
  std::size_t max_rows = kMaxRowsPerFrame;
  std::shared_ptr<Slots> parse_slots;    // frames parsed at once (each may grow to a few times its bytes)
  SendFile send_file;                    // the QUIC sender
  std::shared_ptr<Slots> file_slots;     // requested files sent at once
  std::uint64_t max_file_bytes = kMaxRequestedFileBytes;
  crsql::ApplyLimits apply_limits;       // the transactions a change set is applied in
};

// An exchange on `runtime` (nullptr: the shared one) with the real QUIC sender, stating the node id and
// epoch of `pool`'s database.
std::shared_ptr<Exchange> make_exchange(std::string org_id, db::DbPool pool, platform::Runtime* runtime = nullptr);

// Serves the one request of a connection from `peer`, which stated `stated` inside the channel; success,
// or the text the connection task logs. A change set counts only when it names the node the channel
// stated.
asio::awaitable<Result<void>> handle_message(PeerStream& stream, std::shared_ptr<Exchange> exchange,
                                             asio::ip::address peer, network::channel::Statement stated);

// Sends the requested file and logs the outcome; nothing is retried.
asio::awaitable<void> push_requested_file(SendFile send, std::string receiver_addr, std::string name,
                                          std::string token, p2p::ChunkSource source);

// The receiver address a file goes to, given the requesting connection's own address: an unspecified host
// (0.0.0.0, ::) becomes `peer`, keeping the port; the same host as `peer` stays; anything else: nullopt.
std::optional<std::string> receiver_for(std::string_view receiver_addr, const asio::ip::address& peer);

}  // namespace zembra::tcp_sync
