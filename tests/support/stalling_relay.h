#pragma once
// A UDP relay in front of a QUIC server, for one client: it carries the client's datagrams to the server
// and only the server's Retry packets back. The client's address is validated (it answers the Retry), but
// it never hears the server's handshake, so the server holds a handshake that never completes, as it does
// for a recorded ClientHello replayed by a host without the key. The server sees the relay's address.
//
//   test::StallingRelay relay("127.0.0.21", server_endpoint);   // clients connect to relay.endpoint()
//   test::eventually([&] { return relay.stalled(); }, ...);     // the server holds its handshake now
#include <poll.h>

#include <asio.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zembra::test {

class StallingRelay {
 public:
  // `pass_retry` false: not even the Retry goes back, as for an Initial sent from a forged address.
  StallingRelay(const std::string& at, asio::ip::udp::endpoint server, bool pass_retry = true)
      : server_(server), pass_retry_(pass_retry) {
    socket_.open(asio::ip::udp::v4());
    socket_.bind({asio::ip::make_address(at), 0});
    thread_ = std::thread([this] {
      std::optional<asio::ip::udp::endpoint> client;
      std::vector<std::uint8_t> buf(65536);  // a whole datagram (on loopback they may exceed 1500 bytes)
      while (!done_) {
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || n == 0) continue;
        if (from == server_) {
          const bool retry = (buf[0] & 0x80) != 0 && ((buf[0] >> 4) & 0x03) == 0x03;
          if (retry) {
            if (pass_retry_ && client) socket_.send_to(asio::buffer(buf.data(), n), *client, 0, ec);
            ++retries_;
          } else {
            ++held_back_;
          }
        } else {
          client = from;
          socket_.send_to(asio::buffer(buf.data(), n), server_, 0, ec);
        }
      }
    });
  }
  ~StallingRelay() {
    done_ = true;
    thread_.join();
  }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  // The server answered with its handshake (held back from the client): it holds the connection now.
  bool stalled() const { return held_back_ > 0; }
  // Retry packets the server sent.
  int retries() const { return retries_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  asio::ip::udp::endpoint server_;
  bool pass_retry_;
  std::atomic<bool> done_{false};
  std::atomic<int> retries_{0};
  std::atomic<int> held_back_{0};
  std::thread thread_;
};

}  // namespace zembra::test
