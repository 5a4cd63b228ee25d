#pragma once
// A host of the test's own on the mDNS link: a socket on `address`:5353 that sends to the group (with the
// IP TTL given) and hears all of it, as a hostile host in the private network namespace would. With the
// record helpers to build what it sends.
//
//   test::MdnsResponder hostile("127.0.0.9");
//   hostile.send(test::response({test::rr(type, network::mdns::kPtr, 0)}));
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "network/mdns/dns.h"

namespace zembra::test {

struct MdnsResponder {
  using Bytes = std::vector<std::uint8_t>;
  int send_fd = -1, hear_fd = -1;
  explicit MdnsResponder(const char* address, unsigned char ttl = 255) {
    const int one = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5353);
    inet_pton(AF_INET, address, &at.sin_addr);
    ip_mreqn m{};
    inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
    inet_pton(AF_INET, address, &m.imr_address);
    send_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(send_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(send_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    EXPECT_EQ(::bind(send_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    setsockopt(send_fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
    setsockopt(send_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Everything sent to the group, as a capture on the link would see it.
    hear_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    setsockopt(hear_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(hear_fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(hear_fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
    EXPECT_EQ(setsockopt(hear_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << std::strerror(errno);
  }
  ~MdnsResponder() {
    ::close(send_fd);
    ::close(hear_fd);
  }
  MdnsResponder(const MdnsResponder&) = delete;
  MdnsResponder& operator=(const MdnsResponder&) = delete;

  void send(const Bytes& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    (void)::sendto(send_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every packet heard so far.
  std::vector<Bytes> heard() const {
    std::vector<Bytes> out;
    Bytes buf(9100);
    while (true) {
      const ssize_t n = ::recv(hear_fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
};

inline network::mdns::ResourceRecord rr(std::string name, std::uint16_t type, std::uint32_t ttl) {
  network::mdns::ResourceRecord r;
  r.name = std::move(name);
  r.type = type;
  r.ttl = ttl;
  return r;
}
inline network::mdns::ResourceRecord a_rr(std::string host, const char* ip, std::uint32_t ttl, bool flush) {
  auto r = rr(std::move(host), network::mdns::kA, ttl);
  r.cache_flush = flush;
  unsigned char b[4];
  inet_pton(AF_INET, ip, b);
  r.address.assign(b, b + 4);
  return r;
}
inline std::vector<std::uint8_t> response(std::vector<network::mdns::ResourceRecord> answers) {
  network::mdns::Message m;
  m.flags = 0x8400;
  m.answers = std::move(answers);
  return *network::mdns::write_message(m);
}

}  // namespace zembra::test
