// QUIC connections over ngtcp2 and GnuTLS, driven by Asio: packets in from the endpoint's socket,
// packets out after every event, one Asio timer per connection for ngtcp2's expiry.
#include "network/quic/quic.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

namespace zembra::quic {

using asio::ip::udp;

namespace {

constexpr std::size_t kMaxUnacked = 8u << 20;  // bytes a sender keeps queued before write() waits
// A UDP payload over IPv4 is at most 65,507 bytes, so a receive call with a buffer of this size
// takes any datagram whole. The 65,000-byte packets used on loopback fit as well.
constexpr std::size_t kPacketBuffer = 65536;
// TLS 1.3 only, keyed by the pre-shared key together with an ephemeral (EC)DH exchange (forward secrecy);
// no certificate is sent or accepted.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-KX-ALL:+ECDHE-PSK:+DHE-PSK";

// ngtcp2 has no clock of its own and only compares the times it is given, in nanoseconds. Each
// call here takes them from this monotonic clock, so a change of the system time cannot fire or
// stall its timers; mixing in another clock would.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// Larger socket buffers ride out the bursts of a fast peer (the kernel caps them at its own limit).
void widen_buffers(int fd) {
  // 4 << 20 asks for 4,194,304 bytes in each direction. The results are not checked: with a
  // smaller buffer the connection still works and only loses more packets in a burst.
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// On the loopback interface a packet may fill a whole datagram; elsewhere the transport's own sizes hold.
void size_packets(ngtcp2_settings& settings, const udp::endpoint& peer) {
  if (!peer.address().is_loopback()) return;
  // 65,000 stays below the 65,507-byte limit of a UDP payload and below kPacketBuffer. The second
  // setting lets ngtcp2 use that size at once instead of holding to its own smaller one.
  settings.max_tx_udp_payload_size = 65000;
  settings.no_tx_udp_payload_size_shaping = 1;
}

// QUIC version 1 allows at most 20 bytes. A server's own ids must be 18 bytes long, because
// on_datagram() assumes that length when it looks a packet up.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  random_bytes(cid.data, len);
  return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void rand_cb(std::uint8_t* dest, std::size_t destlen, const ngtcp2_rand_ctx*) { random_bytes(dest, destlen); }

// An endpoint address as ngtcp2 wants it; the storage lives in the connection.
struct Addr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  void set(const udp::endpoint& ep) {
    std::memcpy(&storage, ep.data(), ep.size());
    len = static_cast<socklen_t>(ep.size());
  }
};

// Turns the close the peer sent into the text that waiting calls fail with. An application close
// with code 3 and reason "full" gives "closed by peer: 3 (full)"; transport error 10 without a
// reason gives "connection lost: transport error 0xa".
std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return reason.empty() ? fmt::format("closed by peer: {}", ccerr.error_code)
                            : fmt::format("closed by peer: {} ({})", ccerr.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "timed out";
    default:
      if (ccerr.error_code == NGTCP2_CONNECTION_REFUSED)
        return "refused by the receiver: it has no room for another connection now";
      return reason.empty() ? fmt::format("connection lost: transport error {:#x}", ccerr.error_code)
                            : fmt::format("connection lost: transport error {:#x}: {}", ccerr.error_code, reason);
  }
}

}  // namespace

// ------------------------------------------------------------------ endpoint (socket side)

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // The socket and the timers of all connections on it share this strand. Nothing in the endpoint
  // or its connections is locked, so their methods must be called on the strand; Server::close()
  // gets there by posting.
  Endpoint(Strand strand) : strand_(strand), socket_(strand) {}
  virtual ~Endpoint() = default;

  Strand strand_;
  udp::socket socket_;
  udp::endpoint local_;
  // True while pending_ holds a packet the kernel would not take. flush() then writes nothing, so
  // stream data stays in its queue instead of going into packets that would be thrown away.
  bool blocked_ = false;
  std::vector<std::uint8_t> pending_;
  udp::endpoint pending_to_;
  std::optional<asio::ip::address_v4> pending_from_;

  // Sends one packet (from the local address `from` when given: a server answers from the address its
  // peer wrote to, whatever the routing would choose); false when the socket is full (the packet is kept
  // and sent once it drains, and every connection is then flushed again).
  bool send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to,
            const std::optional<asio::ip::address_v4>& from = std::nullopt) {
    // Only one packet can be held. While it waits, a further one is dropped like a packet lost on
    // the way; flush() checks blocked_ first, so this concerns closes, Retries and refusals.
    if (blocked_) return false;
    int err = raw_send(data, len, to, from);
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      blocked_ = true;
      pending_.assign(data, data + len);
      pending_to_ = to;
      pending_from_ = from;
      // The handler owns a reference to the endpoint, so pending_ is still there when the socket
      // drains.
      socket_.async_wait(udp::socket::wait_write,
                         asio::bind_executor(strand_, [self = shared_from_this()](asio::error_code wec) {
                           if (wec) return;
                           (void)self->raw_send(self->pending_.data(), self->pending_.size(), self->pending_to_,
                                                self->pending_from_);
                           // Must be cleared before flush_all(), since each connection's flush()
                           // returns at once while it is set.
                           self->blocked_ = false;
                           self->flush_all();
                         }));
      return false;
    }
    return true;  // other send errors count as loss: QUIC's recovery resends
  }

  // 0 or the errno of one sendmsg.
  int raw_send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to,
               const std::optional<asio::ip::address_v4>& from) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    if (!socket_.is_open()) return 0;
    // A connected client socket already has its destination, so `to` is ignored for it. A server's
    // socket serves many peers and needs the address with every packet.
    if (!connected_) {
      msg.msg_name = const_cast<sockaddr*>(to.data());
      msg.msg_namelen = static_cast<socklen_t>(to.size());
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (from) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      auto bytes = from->to_bytes();
      // On sending, ipi_spec_dst is the source address the packet gets. The interface index stays
      // 0, which leaves the choice of interface to routing.
      std::memcpy(&info.ipi_spec_dst, bytes.data(), 4);
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }
    for (;;) {
      if (::sendmsg(socket_.native_handle(), &msg, 0) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }
  bool connected_ = false;

  virtual void flush_all() = 0;
  // The defaults do nothing: a client endpoint has one connection and needs no table to find it by
  // connection id.
  virtual void add_cid(const std::string&, const std::shared_ptr<Connection>&) {}
  virtual void remove_cid(const std::string&) {}
  virtual void on_closed(const std::shared_ptr<Connection>&) {}
  // The connection object is gone (last reference dropped).
  virtual void on_dropped() {}
};

// ------------------------------------------------------------------ connection

struct Connection::Impl {
  // `buffered` is the sum of the chunk sizes less front_off, the part of the first chunk that
  // read() has already handed out. fin and reset only mark how the stream ended; chunks that came
  // before are still delivered.
  struct RecvStream {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t front_off = 0;
    std::size_t buffered = 0;
    bool fin = false;
    bool reset = false;
    std::uint64_t reset_code = 0;
  };
  // Stream offsets with base <= sent <= total. `base` is the offset of the first byte in `chunks`,
  // so total - base bytes are held in memory. ngtcp2 keeps pointers to the bytes it was given
  // until they are acknowledged, so a chunk must be neither changed nor freed before on_acked()
  // drops it.
  struct SendStream {
    std::deque<std::vector<std::uint8_t>> chunks;  // unacknowledged bytes, from `base`
    std::uint64_t base = 0;
    std::uint64_t total = 0;  // bytes queued so far
    std::uint64_t sent = 0;   // bytes handed to ngtcp2
    bool fin_requested = false;
    bool fin_sent = false;
    bool closed = false;
    bool stopped = false;
    // Tells a stop by the peer from this side's own reset(), for stopped_with().
    bool stopped_by_peer = false;
    std::uint64_t stop_code = 0;
  };

  Impl(std::shared_ptr<Endpoint> endpoint) : ep(std::move(endpoint)), timer(ep->strand_), wake(ep->strand_) {
    // The timer is set to a time that does not come, so a wait on it ends only by cancel(). That
    // makes it a condition variable for coroutines on the strand.
    wake.expires_at(asio::steady_timer::time_point::max());
    packet.resize(kPacketBuffer);
  }

  std::shared_ptr<Endpoint> ep;
  // Weak, because timers and callbacks reach the connection through it and must not keep it alive.
  // It is empty until the Connection object has been made.
  std::weak_ptr<Connection> self;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_psk_client_credentials_t own_psk = nullptr;  // the client's
  gnutls_priority_t own_priority = nullptr;
  Psk psk;  // a server connection's: what a client must prove
  // The TLS session stores a pointer to this member, so the Impl must stay at one address for as
  // long as the session lives.
  ngtcp2_crypto_conn_ref conn_ref{};
  Addr local_addr, remote_addr;
  udp::endpoint remote;
  bool reserved = false;  // server side: holds one of the places kept for awaited peers
  std::optional<asio::ip::address_v4> source;  // a server's: the address its peer wrote to
  asio::steady_timer timer;
  asio::steady_timer wake;  // cancelled to wake every waiter
  std::vector<std::uint8_t> packet;
  std::vector<std::string> cids;  // registered with a server endpoint
  ClientHelloObserver hello;
  std::chrono::milliseconds credit_timeout{30'000};
  // When credit or an acknowledgement last arrived (a waiting sender gives up after credit_timeout).
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();

  bool handshake_done = false;
  bool is_closed = false;
  std::string close_text;

  std::map<std::int64_t, RecvStream> recv;
  std::deque<std::int64_t> opened;
  std::map<std::int64_t, SendStream> send;

  // The order matters: the session goes before the credentials and priorities it was set up with,
  // and the ngtcp2 connection, which holds the session's handle, goes before the session.
  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
    if (session != nullptr) gnutls_deinit(session);
    if (own_psk != nullptr) gnutls_psk_free_client_credentials(own_psk);
    if (own_priority != nullptr) gnutls_priority_deinit(own_priority);
  }

  // The result points into this Impl's address storage and is valid only as long as the Impl is.
  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_addr.storage);
    p.local.addrlen = local_addr.len;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr.storage);
    p.remote.addrlen = remote_addr.len;
    return p;
  }

  // Wakes every waiter, whatever it waits for, so each one checks its own condition again in a
  // loop. No wake-up is lost, since nothing else runs on the strand between a check and the wait
  // after it.
  void notify() { wake.cancel(); }
  asio::awaitable<void> wait() { co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable)); }
  // Waits for the next event or the deadline; false once the deadline has passed.
  asio::awaitable<bool> wait_until(TimePoint deadline) {
    if (deadline == kNoDeadline) {
      co_await wait();
      co_return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer alarm(ep->strand_, deadline);
    // The alarm wakes all waiters of the connection, not just this one; for the others it is one
    // more check of their condition.
    alarm.async_wait([w = self](asio::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->impl().notify();
    });
    co_await wait();
    alarm.cancel();
    co_return std::chrono::steady_clock::now() < deadline;
  }
  // Waits until `done` holds for the send stream; fails when the peer stopped it, the connection ended or
  // no credit came for credit_timeout.
  asio::awaitable<Result<void>> wait_send(std::int64_t stream, std::function<bool(const SendStream&)> done) {
    for (;;) {
      auto it = send.find(stream);
      if (it == send.end()) co_return fail("unknown stream");
      auto& s = it->second;
      // Tested before `done`, because a stream that was reset also ends up with closed set and
      // would otherwise pass for acknowledged.
      if (s.stopped) co_return fail(fmt::format("sending stopped by peer: error {}", s.stop_code));
      if (done(s)) co_return Result<void>{};
      if (is_closed) co_return fail(close_text);
      if (!co_await wait_for_credit()) co_return fail(no_credit_text());
    }
  }
  // A sender's wait for credit: false when none came for credit_timeout.
  asio::awaitable<bool> wait_for_credit() {
    // last_progress can move during the wait, so the limit is worked out again afterwards. With a
    // 30 s timeout and progress at 0 s the wait ends at 30 s; if credit came at 29 s, the new
    // limit is 59 s and the sender goes on.
    auto limit = last_progress + credit_timeout;
    co_return co_await wait_until(limit) || std::chrono::steady_clock::now() < last_progress + credit_timeout;
  }
  std::string no_credit_text() const {
    const auto ms = credit_timeout.count();
    // 30,000 ms reads as "30 s", 1,500 ms as "1500 ms".
    return ms % 1000 == 0 ? fmt::format("no credit from the receiver for {} s", ms / 1000)
                          : fmt::format("no credit from the receiver for {} ms", ms);
  }

  void mark_closed(std::string text) {
    // The first reason stays; a later call changes nothing. Waiters are woken after close_text is
    // set, because they report it. on_closed() may drop the server's own reference, so `s` holds
    // the connection until that call is over.
    if (is_closed) return;
    is_closed = true;
    close_text = std::move(text);
    timer.cancel();
    notify();
    if (auto s = self.lock()) ep->on_closed(s);
  }

  void send_close(const ngtcp2_connection_close_error& ccerr) {
    // Once either side has closed, ngtcp2 writes no new close, so a second one is not attempted.
    if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(conn, &p, &pi, packet.data(), packet.size(), &ccerr, now_ts());
    if (n > 0) ep->send(packet.data(), static_cast<std::size_t>(n), remote, source);
  }

  void fail_with(int liberr) {
    ngtcp2_connection_close_error ccerr;
    // A TLS failure goes to the peer as the alert GnuTLS raised; other ngtcp2 errors are mapped to
    // a QUIC transport error code.
    if (liberr == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    send_close(ccerr);
    mark_closed(liberr == NGTCP2_ERR_CRYPTO ? "the TLS handshake failed" : std::string(ngtcp2_strerror(liberr)));
  }

  // Reads one packet; with `then_flush` false the caller flushes once after a batch of packets, so the
  // acknowledgements and data a batch calls for leave together.
  void on_packet(const std::uint8_t* data, std::size_t len, bool then_flush = true) {
    if (is_closed) return;
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, data, len, now_ts());
    if (rv != 0) {
      // DRAINING means the peer's close has arrived, and nothing may be sent in reply. DROP_CONN
      // asks for the connection to be dropped silently. Other errors were found on this side, so
      // fail_with() tells the peer.
      if (rv == NGTCP2_ERR_DRAINING) {
        mark_closed(peer_close_text(conn));
      } else if (rv == NGTCP2_ERR_DROP_CONN) {
        mark_closed("connection dropped");
      } else {
        fail_with(rv);
      }
      return;
    }
    if (then_flush) flush();
  }

  void on_timer() {
    if (is_closed) return;
    int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
      // Both mean that the peer has gone quiet, so no close is sent.
      if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        mark_closed("timed out");
      } else {
        fail_with(rv);
      }
      return;
    }
    flush();
  }

  void schedule_timer() {
    if (is_closed) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // UINT64_MAX is ngtcp2's way of saying that no timer is needed.
    if (expiry == UINT64_MAX) {
      timer.cancel();
      return;
    }
    ngtcp2_tstamp now = now_ts();
    auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    // Setting a new expiry cancels the wait before it, so one wait is pending at a time. An expiry
    // already past gives 0 and runs on_timer() as soon as the strand is free, not from inside this
    // call.
    timer.expires_after(wait);
    timer.async_wait(asio::bind_executor(ep->strand_, [w = self](asio::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->impl().on_timer();
    }));
  }

  // Writes every packet ngtcp2 has to send now.
  void flush() {
    if (is_closed || ep->blocked_) return;
    ngtcp2_tstamp ts = now_ts();
    ngtcp2_path p = path();
    ngtcp2_pkt_info pi{};
    // Streams that can send nothing more in this call. Each pass takes the first stream with
    // unsent data that is not in here; when there is none, sid stays -1 and ngtcp2 writes only
    // acknowledgements and other control frames.
    std::set<std::int64_t> blocked;
    const std::size_t max_packet = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
    for (;;) {
      std::int64_t sid = -1;
      SendStream* s = nullptr;
      for (auto& [id, st] : send) {
        if (st.closed || st.stopped || blocked.contains(id)) continue;
        if (st.sent < st.total || (st.fin_requested && !st.fin_sent)) {
          sid = id;
          s = &st;
          break;
        }
      }
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (s != nullptr) {
        // Finds the unsent part of the queue. With base 100, chunks of 50 and 80 bytes and sent
        // 170, the first chunk ends at 150 and is passed over; the second starts at 150, so 20
        // bytes are skipped and 60 offered.
        std::uint64_t off = s->base;
        for (auto& c : s->chunks) {
          if (nvec == vecs.size()) break;
          std::uint64_t end = off + c.size();
          if (end > s->sent) {
            std::uint64_t skip = s->sent > off ? s->sent - off : 0;
            vecs[nvec].base = c.data() + skip;
            vecs[nvec].len = c.size() - skip;
            ++nvec;
          }
          off = end;
        }
        // False when the 16 vectors did not reach the end of the queue. The end mark may go only
        // with the last byte, or the receiver would take a shortened file for a whole one. An
        // empty stream has off == total == 0 and sends the mark alone.
        bool all_in = (off == s->total);
        if (s->fin_requested && all_in) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      auto nwrite = ngtcp2_conn_writev_stream(conn, &p, &pi, packet.data(), std::min(packet.size(), max_packet),
                                             &ndatalen, flags, sid, nvec ? vecs.data() : nullptr, nvec, ts);
      if (nwrite < 0) {
        // These errors concern one stream: no credit for it, or its sending side is shut. It is
        // set aside and the loop goes on, so other streams and acknowledgements still leave.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          blocked.insert(sid);
          continue;
        }
        fail_with(static_cast<int>(nwrite));
        return;
      }
      // ngtcp2 may take fewer bytes than offered, and ndatalen stays -1 when no stream frame went
      // into the packet. The end mark counts as sent only if all bytes went in with it.
      if (s != nullptr && ndatalen >= 0) {
        s->sent += static_cast<std::uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->total) s->fin_sent = true;
      }
      // Zero means there is nothing to send, or that congestion control or pacing forbids it for
      // now; the timer or the next packet brings the loop back.
      if (nwrite == 0) break;
      // ngtcp2 already counts this packet as sent. The endpoint holds it, and flush_all() resumes
      // here once the socket drains.
      if (!ep->send(packet.data(), static_cast<std::size_t>(nwrite), remote, source)) break;
    }
    // Tells ngtcp2 when this burst left, which it needs to pace the next one. Its expiry may have
    // changed with the packets written, so the timer is set again afterwards.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    schedule_timer();
  }

  // ---- ngtcp2 callbacks
  static Impl* of(void* user_data) { return static_cast<Impl*>(user_data); }

  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* ud, void*) {
    auto* c = of(ud);
    auto it = c->recv.find(sid);
    if (it == c->recv.end()) return 0;  // a stream this side stopped
    if (len > 0) {
      // The bytes are copied because ngtcp2's buffer is valid only during the callback. No credit
      // is given back here: that is the reader's part, so an unread stream can hold no more than
      // its window.
      it->second.chunks.emplace_back(data, data + len);
      it->second.buffered += len;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) it->second.fin = true;
    c->notify();
    return 0;
  }
  static int on_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) {
    auto* c = of(ud);
    // Only streams in one direction are taken up. The recv entry must exist before the first data
    // callback, which ignores streams without one.
    if (!ngtcp2_is_bidi_stream(sid)) {
      c->recv.emplace(sid, RecvStream{});
      c->opened.push_back(sid);
      c->notify();
    }
    return 0;
  }
  static int on_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud, void*) {
    auto* c = of(ud);
    if (auto it = c->recv.find(sid); it != c->recv.end()) {
      it->second.reset = true;
      it->second.reset_code = code;
      c->notify();
    }
    return 0;
  }
  static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t code, void* ud,
                             void*) {
    auto* c = of(ud);
    if (auto it = c->send.find(sid); it != c->send.end()) {
      it->second.closed = true;
      // An application error code means the stream was cut off. reset() sets `stopped` beforehand,
      // so finding it unset here shows that the peer asked for the stop.
      if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
        if (!it->second.stopped) it->second.stopped_by_peer = true;  // not our own reset
        it->second.stopped = true;
        it->second.stop_code = code;
      }
      c->notify();
    } else if (auto rit = c->recv.find(sid); rit != c->recv.end() && !rit->second.fin) {
      rit->second.reset = true;  // closed without its end: never complete
      rit->second.reset_code = code;
      c->notify();
    }
    return 0;
  }
  static int on_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    auto* c = of(ud);
    auto it = c->send.find(sid);
    if (it == c->send.end()) return 0;
    auto& s = it->second;
    c->last_progress = std::chrono::steady_clock::now();
    // Only whole chunks are freed. With base 0 and two chunks of 1,000 bytes, an acknowledgement
    // up to 1,500 frees the first and moves base to 1,000; the second stays until 2,000 is
    // reached.
    std::uint64_t acked = offset + len;
    while (!s.chunks.empty() && s.base + s.chunks.front().size() <= acked) {
      s.base += s.chunks.front().size();
      s.chunks.pop_front();
    }
    c->notify();
    return 0;
  }
  static int on_handshake_completed(ngtcp2_conn*, void* ud) {
    // Only a handshake keyed by the pre-shared key counts (the priorities allow no other, this makes sure).
    if (gnutls_auth_get_type(of(ud)->session) != GNUTLS_CRD_PSK) return NGTCP2_ERR_CALLBACK_FAILURE;
    of(ud)->handshake_done = true;
    of(ud)->last_progress = std::chrono::steady_clock::now();
    of(ud)->notify();
    return 0;
  }
  // More streams allowed by the peer count as progress, so they also put off a sender's credit
  // timeout.
  static int on_extend(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud)->last_progress = std::chrono::steady_clock::now();
    of(ud)->notify();
    return 0;
  }
  static int on_extend_stream(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void*) {
    of(ud)->last_progress = std::chrono::steady_clock::now();
    of(ud)->notify();
    return 0;
  }
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    auto* c = of(ud);
    *cid = random_cid(cidlen);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key = cid_key(cid->data, cid->datalen);
    // The server finds the connection of a packet by these ids, so a new one has to be registered
    // before the peer can use it. `cids` remembers them for on_closed() to remove.
    c->cids.push_back(key);
    if (auto s = c->self.lock()) c->ep->add_cid(key, s);
    return 0;
  }
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto* c = of(ud);
    std::string key = cid_key(cid->data, cid->datalen);
    std::erase(c->cids, key);
    c->ep->remove_cid(key);
    return 0;
  }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; }
  static int client_hello_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int incoming,
                               const gnutls_datum_t* msg) {
    // The hook is called for messages in both directions; only one that came in is shown to the
    // observer.
    if (!incoming) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<Impl*>(ref->user_data);
    if (c->hello) c->hello(std::span<const std::uint8_t>(msg->data, msg->size));
    return 0;
  }

  // The server's look-up of the key for the identity a client names: only the organisation's.
  static int server_psk(gnutls_session_t session, const gnutls_datum_t* identity, gnutls_datum_t* key) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<Impl*>(ref->user_data);
    const std::string_view named(reinterpret_cast<const char*>(identity->data), identity->size);
    // An empty identity is refused outright, so a connection without a configured key can match no
    // client. Returning -1 makes the handshake fail.
    if (c->psk.identity.empty() || !util::org_key::equal_in_constant_time(named, c->psk.identity)) return -1;
    // GnuTLS frees this buffer itself, so it must come from gnutls_malloc and be a copy of the
    // key.
    key->data = static_cast<unsigned char*>(gnutls_malloc(c->psk.key.size()));
    if (key->data == nullptr) return -1;
    std::memcpy(key->data, c->psk.key.data(), c->psk.key.size());
    key->size = static_cast<unsigned>(c->psk.key.size());
    return 0;
  }

  static ngtcp2_callbacks callbacks(bool client) {
    ngtcp2_callbacks cb{};
    // The sides differ in how they begin: a client creates the first Initial and may be sent a
    // Retry, a server derives its keys from the client's Initial. The ngtcp2_crypto functions
    // reach the TLS session and the connection through conn_ref.
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.recv_stream_data = on_recv_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_reset = on_stream_reset;
    cb.stream_close = on_stream_close;
    cb.acked_stream_data_offset = on_acked;
    cb.handshake_completed = on_handshake_completed;
    cb.extend_max_local_streams_uni = on_extend;
    cb.extend_max_stream_data = on_extend_stream;
    return cb;
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Runs while impl_ still exists, so the endpoint can be told before the last references to it go.
Connection::~Connection() { impl_->ep->on_dropped(); }

Strand Connection::strand() const { return impl_->ep->strand_; }
bool Connection::closed() const { return impl_->is_closed; }

asio::awaitable<Result<void>> Connection::handshake() {
  // Keeps the connection alive while the coroutine is suspended, even if the caller drops its own
  // reference. The other coroutines of this class do the same.
  auto self = shared_from_this();
  while (!impl_->handshake_done) {
    if (impl_->is_closed) co_return fail(impl_->close_text);
    co_await impl_->wait();
  }
  co_return Result<void>{};
}

// Streams the peer had opened before the connection ended are still handed out. nullopt stands for
// both a closed connection and a passed deadline; closed() tells them apart.
asio::awaitable<std::optional<std::int64_t>> Connection::accept_uni_stream(TimePoint deadline) {
  auto self = shared_from_this();
  for (;;) {
    if (!impl_->opened.empty()) {
      std::int64_t sid = impl_->opened.front();
      impl_->opened.pop_front();
      co_return sid;
    }
    if (impl_->is_closed) co_return std::nullopt;
    if (!co_await impl_->wait_until(deadline)) co_return std::nullopt;
  }
}

// Checks in this order: buffered bytes, the end mark, a reset, the end of the connection. So what
// arrived before a failure is still delivered. Reading gives no credit back; the caller has to do
// so with consume() or its two halves, or the sender stalls once the window is full.
asio::awaitable<Result<Connection::Chunk>> Connection::read(std::int64_t stream, std::size_t max, TimePoint deadline) {
  auto self = shared_from_this();
  for (;;) {
    auto it = impl_->recv.find(stream);
    if (it == impl_->recv.end()) co_return fail("stream stopped");
    auto& s = it->second;
    if (!s.chunks.empty()) {
      Chunk out;
      // A whole received piece that fits is handed over as it is, without a copy.
      if (s.front_off == 0 && s.chunks.front().size() <= max) {
        out.bytes = std::move(s.chunks.front());
        s.chunks.pop_front();
        s.buffered -= out.bytes.size();
        co_return out;
      }
      // With max 1,000 and one chunk of 1,200 bytes, this takes 1,000 and leaves front_off at
      // 1,000. The next call starts with the other 200 and fills up from the chunks that follow.
      out.bytes.reserve(std::min(max, s.buffered));  // one allocation, no regrowth copies
      while (!s.chunks.empty() && out.bytes.size() < max) {
        auto& front = s.chunks.front();
        std::size_t take = std::min(max - out.bytes.size(), front.size() - s.front_off);
        out.bytes.insert(out.bytes.end(), front.begin() + static_cast<std::ptrdiff_t>(s.front_off),
                         front.begin() + static_cast<std::ptrdiff_t>(s.front_off + take));
        s.front_off += take;
        if (s.front_off == front.size()) {
          s.chunks.pop_front();
          s.front_off = 0;
        }
      }
      s.buffered -= out.bytes.size();
      co_return out;
    }
    if (s.fin) {
      // The end is reported once. The entry is gone afterwards, and a further read fails with
      // "stream stopped".
      impl_->recv.erase(it);
      co_return Chunk{{}, true};
    }
    if (s.reset) co_return fail(fmt::format("stream reset by peer: error {}", s.reset_code));
    if (impl_->is_closed) co_return fail(impl_->close_text);
    if (!co_await impl_->wait_until(deadline)) co_return fail("timed out");
  }
}

// QUIC limits each stream and the connection as a whole, so bytes that have been dealt with are
// credited to both. The flush sends the new limits at once; a sender waiting for them would
// otherwise stay idle.
void Connection::consume(std::int64_t stream, std::size_t n) {
  if (impl_->is_closed || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, stream, n);
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
  impl_->flush();
}

// Half of consume(): other streams may use the room again, while this stream's own limit stays as
// it is.
void Connection::consume_connection(std::size_t n) {
  if (impl_->is_closed || n == 0) return;
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
  impl_->flush();
}

// The other half: raises the limit of one stream and leaves the connection's alone. A sender in
// wait_accepted() sees this as its file being accepted.
void Connection::grant(std::int64_t stream, std::uint64_t n) {
  if (impl_->is_closed || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, stream, n);
  impl_->flush();
}

void Connection::stop_sending(std::int64_t stream, std::uint64_t code) {
  auto it = impl_->recv.find(stream);
  // Bytes still buffered will not be read, so their credit goes back to the connection below.
  // Without that, each stopped stream would shrink the window shared by all for good. Bytes
  // already read are not counted here and remain the caller's to credit.
  std::size_t dropped = it != impl_->recv.end() ? it->second.buffered : 0;
  if (it != impl_->recv.end()) impl_->recv.erase(it);
  impl_->notify();  // a reader waiting on the stream ends
  if (impl_->is_closed) return;
  ngtcp2_conn_shutdown_stream_read(impl_->conn, stream, code);
  if (dropped > 0) ngtcp2_conn_extend_max_offset(impl_->conn, dropped);
  impl_->flush();
}

Result<std::int64_t> Connection::open_uni_stream() {
  if (impl_->is_closed) return fail(impl_->close_text);
  std::int64_t sid = -1;
  int rv = ngtcp2_conn_open_uni_stream(impl_->conn, &sid, nullptr);
  // Also fails when the peer allows no further stream at present; it does not wait for one.
  if (rv != 0) return fail(ngtcp2_strerror(rv));
  impl_->send.emplace(sid, Impl::SendStream{});
  return sid;
}

// Takes the bytes over and returns once at most kMaxUnacked of them are unacknowledged. Success
// therefore does not mean that they arrived, or even that they were sent; wait_acknowledged()
// tells that.
asio::awaitable<Result<void>> Connection::write(std::int64_t stream, std::vector<std::uint8_t> bytes) {
  auto self = shared_from_this();
  auto it = impl_->send.find(stream);
  if (it == impl_->send.end()) co_return fail("unknown stream");
  // The reference stays valid across the waits below: entries of `send` are not erased while the
  // connection exists, and other insertions do not move a map's elements.
  auto& s = it->second;
  if (s.stopped) co_return fail(fmt::format("sending stopped by peer: error {}", s.stop_code));
  if (impl_->is_closed) co_return fail(impl_->close_text);
  if (!bytes.empty()) {
    s.total += bytes.size();
    s.chunks.push_back(std::move(bytes));
  }
  impl_->flush();
  // The limit is 8,388,608 bytes. With nine chunks of 1 MiB queued the call waits until the first
  // is acknowledged, which leaves exactly 8 MiB.
  while (s.total - s.base > kMaxUnacked) {
    if (s.stopped) co_return fail(fmt::format("sending stopped by peer: error {}", s.stop_code));
    if (impl_->is_closed) co_return fail(impl_->close_text);
    if (!co_await impl_->wait_for_credit()) co_return fail(impl_->no_credit_text());
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::wait_accepted(std::int64_t stream) {
  auto self = shared_from_this();
  auto op = impl_->wait_send(stream, [this, stream](const Impl::SendStream& s) {
    if (s.sent != s.total) return false;
    const auto* params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
    const std::uint64_t first = params != nullptr ? params->initial_max_stream_data_uni : 0;
    // Bytes sent plus credit left is the highest offset the peer allows. With a first window of
    // 5,000 and 4,000 bytes sent, 1,000 are left and the sum is still 5,000. Only when the
    // receiver raises the limit does it exceed the first window, which shows that it wants the
    // rest.
    return s.sent + ngtcp2_conn_get_max_stream_data_left(impl_->conn, stream) > first;
  });
  co_return co_await std::move(op);
}

// Only marks the end; bytes queued before still go first. Use wait_acknowledged() to learn whether
// all of it arrived.
Result<void> Connection::finish(std::int64_t stream) {
  auto it = impl_->send.find(stream);
  if (it == impl_->send.end()) return fail("unknown stream");
  if (impl_->is_closed) return fail(impl_->close_text);
  it->second.fin_requested = true;
  impl_->flush();
  return {};
}

// Gives the code only when the peer stopped the stream, not after this side's own reset().
std::optional<std::uint64_t> Connection::stopped_with(std::int64_t stream) const {
  auto it = impl_->send.find(stream);
  if (it == impl_->send.end() || !it->second.stopped || !it->second.stopped_by_peer) return std::nullopt;
  return it->second.stop_code;
}

void Connection::reset(std::int64_t stream, std::uint64_t code) {
  auto it = impl_->send.find(stream);
  if (it == impl_->send.end() || impl_->is_closed) return;
  // Set before the shutdown, so that on_stream_close() does not take the closing for the peer's
  // doing. It also makes flush() pass the stream over and waiting writers fail.
  it->second.stopped = true;
  ngtcp2_conn_shutdown_stream_write(impl_->conn, stream, code);
  impl_->flush();
}

// ngtcp2 closes a sending stream once all its bytes and the end mark are acknowledged, so finish()
// has to come first; without it this waits until the credit timeout or the end of the connection.
asio::awaitable<Result<void>> Connection::wait_acknowledged(std::int64_t stream) {
  auto self = shared_from_this();
  auto op = impl_->wait_send(stream, [](const Impl::SendStream& s) { return s.closed; });
  co_return co_await std::move(op);
}

asio::awaitable<void> Connection::close(std::uint64_t code, std::string_view reason) {
  auto self = shared_from_this();
  if (impl_->is_closed) co_return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                      reason.size());
  impl_->send_close(ccerr);
  // Three probe timeouts is how long QUIC has a closing endpoint linger. Waiters fail right away
  // through mark_closed(), but the caller resumes only after this time. `self` keeps a client's
  // socket open meanwhile, so a close packet the endpoint had to hold can still leave.
  auto drain = std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(impl_->conn));
  impl_->mark_closed("closed");
  asio::steady_timer t(impl_->ep->strand_, drain);
  co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// ------------------------------------------------------------------ client

namespace {

class ClientEndpoint : public Endpoint {
 public:
  using Endpoint::Endpoint;
  // Weak, since the connection owns the endpoint; a strong reference back would keep both alive
  // for ever.
  std::weak_ptr<Connection> conn;
  void flush_all() override {
    if (auto c = conn.lock()) c->impl().flush();
  }
  // A client endpoint serves one connection: it ends with it.
  void on_dropped() override {
    // Posted because the last reference may be dropped outside the strand. Closing the socket also
    // ends the receive loop, which waits on it.
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ec;
      self->socket_.close(ec);
    });
  }
};

asio::awaitable<void> client_receive_loop(std::shared_ptr<ClientEndpoint> ep) {
  std::vector<std::uint8_t> buf(kPacketBuffer);
  for (;;) {
    auto [ec] = co_await ep->socket_.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    // Locked only after the wait, so that an idle loop does not keep a dropped connection alive.
    auto c = ep->conn.lock();
    if (!c) co_return;
    if (ec == asio::error::operation_aborted || !ep->socket_.is_open()) co_return;
    // Every waiting datagram, then one flush for them all.
    bool read_any = false;
    // At most 256 datagrams a round, so that a fast peer cannot hold back acknowledgements and the
    // strand's other work without end.
    for (int i = 0; i < 256 && !c->closed(); ++i) {
      ssize_t n = ::recv(ep->socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // On a connected socket the kernel reports the peer's "port unreachable" as this error, so
        // a missing server shows at once instead of after the handshake timeout.
        if (errno == ECONNREFUSED) c->impl().mark_closed(asio::error_code(errno, asio::system_category()).message());
        break;
      }
      c->impl().on_packet(buf.data(), static_cast<std::size_t>(n), false);
      read_any = true;
    }
    if (c->closed()) co_return;
    if (read_any) c->impl().flush();
  }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect(Strand strand, const udp::endpoint& remote,
                                                             ClientOptions options) {
  if (!remote.address().is_v4()) {
    co_return fail(fmt::format("invalid remote address: [{}]:{}", remote.address().to_string(), remote.port()));
  }
  auto ep = std::make_shared<ClientEndpoint>(strand);
  asio::error_code ec;
  ep->socket_.open(udp::v4(), ec);
  if (!ec) ep->socket_.bind(udp::endpoint(options.local_address, 0), ec);
  if (!ec) ep->socket_.connect(remote, ec);  // ICMP errors of the peer then reach this socket
  ep->connected_ = true;
  if (!ec) widen_buffers(ep->socket_.native_handle());
  if (!ec) ep->socket_.non_blocking(true, ec);
  // Read after connect(): with a wildcard local address only then is the real source address
  // known, and ngtcp2 gets it as part of the path.
  if (!ec) ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) co_return fail(ec.message());

  auto impl = std::make_unique<Connection::Impl>(ep);
  // `c` stays valid after `impl` is moved into the Connection, because only the owning pointer
  // moves, not the object. conn_ref and ngtcp2's user data rely on that.
  auto* c = impl.get();
  c->remote = remote;
  c->local_addr.set(ep->local_);
  c->remote_addr.set(remote);

  int rv = gnutls_psk_allocate_client_credentials(&c->own_psk);
  // Each step runs only if the ones before succeeded, so rv ends up holding the first error. What
  // had been allocated by then is freed by the Impl's destructor.
  if (rv >= 0) {
    gnutls_datum_t identity{reinterpret_cast<unsigned char*>(options.psk.identity.data()),
                            static_cast<unsigned>(options.psk.identity.size())};
    gnutls_datum_t key{options.psk.key.data(), static_cast<unsigned>(options.psk.key.size())};
    rv = gnutls_psk_set_client_credentials2(c->own_psk, &identity, &key, GNUTLS_PSK_KEY_RAW);
  }
  if (rv >= 0) rv = gnutls_init(&c->session, GNUTLS_CLIENT);
  // ngtcp2's helper does not return GnuTLS codes, so its failure is mapped to one that
  // gnutls_strerror() can name below.
  if (rv >= 0) rv = ngtcp2_crypto_gnutls_configure_client_session(c->session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR;
  if (rv >= 0) rv = gnutls_priority_init2(&c->own_priority, kPriority, nullptr, 0);
  if (rv >= 0) rv = gnutls_priority_set(c->session, c->own_priority);
  if (rv >= 0) rv = gnutls_credentials_set(c->session, GNUTLS_CRD_PSK, c->own_psk);
  if (rv >= 0) {
    rv = gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, options.server_name.data(), options.server_name.size());
  }
  if (rv < 0) co_return fail(gnutls_strerror(rv));
  c->conn_ref.get_conn = Connection::Impl::get_conn;
  c->conn_ref.user_data = c;
  gnutls_session_set_ptr(c->session, &c->conn_ref);
  c->credit_timeout = options.credit_timeout;

  ngtcp2_cid dcid = random_cid(18), scid = random_cid(17);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  size_packets(settings, remote);
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  params.initial_max_data = 1u << 20;
  auto cb = Connection::Impl::callbacks(true);
  ngtcp2_path p = c->path();
  rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, c);
  if (rv != 0) co_return fail(ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

  auto conn = std::make_shared<Connection>(std::move(impl));
  // Both links must be set before the receive loop and the first flush: the loop ends as soon as
  // it finds no connection, and the timer handlers go through `self`.
  c->self = conn;
  ep->conn = conn;
  asio::co_spawn(strand, client_receive_loop(ep), asio::detached);
  c->flush();
  auto handshake_op = conn->handshake();
  if (auto r = co_await std::move(handshake_op); !r) {
    ep->socket_.close(ec);
    co_return std::unexpected(r.error());
  }
  co_return conn;
}

// ------------------------------------------------------------------ server

struct Server::Impl : public Endpoint {
  using Endpoint::Endpoint;
  ServerOptions options;
  gnutls_psk_server_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  // Several ids lead to one connection. The references are weak, so this table does not decide how
  // long a connection lives.
  std::map<std::string, std::weak_ptr<Connection>> by_cid;
  // Keeps a connection going while nobody else refers to it. Endpoint and connection then own each
  // other; on_closed() breaks that circle, so each connection has to pass through mark_closed().
  std::set<std::shared_ptr<Connection>> live;  // connections not closed yet
  std::deque<std::shared_ptr<Connection>> incoming;
  bool is_closed = false;
  asio::steady_timer wake{strand_};
  std::set<std::shared_ptr<Connection>> touched;  // read from in the current batch, flushed after it
  std::array<std::uint8_t, 32> retry_secret{};  // keys the Retry tokens of this endpoint's run
  std::map<asio::ip::address, std::size_t> attempts;  // new connections per address in the current second
  std::chrono::steady_clock::time_point attempts_second{};

  // Each connection holds a reference to its endpoint, so no session still uses these when they
  // are freed.
  ~Impl() override {
    if (cred != nullptr) gnutls_psk_free_server_credentials(cred);
    if (priority != nullptr) gnutls_priority_deinit(priority);
  }

  void flush_all() override {
    // Copied because a flush that fails closes its connection, and on_closed() then erases it from
    // `live` during the loop.
    auto conns = live;
    for (auto& c : conns) c->impl().flush();
  }
  void add_cid(const std::string& key, const std::shared_ptr<Connection>& c) override { by_cid[key] = c; }
  void remove_cid(const std::string& key) override { by_cid.erase(key); }
  void on_closed(const std::shared_ptr<Connection>& c) override {
    for (const auto& key : c->impl().cids) by_cid.erase(key);
    live.erase(c);
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from, const udp::endpoint& to) {
    ngtcp2_version_cid vc;
    // Packets after the handshake carry a connection id without its length, so the length has to
    // be fixed. This 18 must match the ids made in send_retry() and make_connection().
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 18) != 0) return;
    if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
      if (auto c = it->second.lock()) {
        c->impl().on_packet(data, len, false);
        touched.insert(c);
      }
      // An id that is known but whose connection is gone ends here too: such a packet must not
      // start a new connection.
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    // The address first: without a token this server issued to that address, the client gets a Retry
    // (no state kept, no TLS work, shorter than the client's padded Initial). A source that was forged
    // never sees it.
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      send_retry(hd, from, to);
      return;
    }
    ngtcp2_cid odcid;
    // The token ties the client's address to the id the Retry gave it and expires after the
    // configured lifetime. It also carries the client's first destination id, returned in odcid,
    // so the server had nothing to remember between the two Initials.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
            static_cast<ngtcp2_duration>(options.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS, now_ts()) != 0) {
      refuse(hd, from, to, NGTCP2_INVALID_TOKEN);
      return;
    }
    // The caps, before any TLS state exists: a refused client hears so in one Initial packet (its keys
    // come from the client's connection id alone), shorter than the client's own Initial.
    std::size_t from_address = 0, strangers = 0, awaited = 0;
    for (const auto& c : live) {
      if (c->impl().remote.address() == from.address()) ++from_address;
      if (c->impl().reserved) ++awaited;
      else ++strangers;
    }
    // With 2 reserved and 16 ordinary places and 16 strangers connected, a further stranger is
    // refused while an awaited address still gets in. Once both reserved places are taken, an
    // awaited address competes for the ordinary ones.
    const bool is_reserved = options.reserved && options.reserved(from.address());
    const bool room = is_reserved ? (awaited < options.reserved_connections || strangers < options.max_connections)
                                  : strangers < options.max_connections;
    // attempt() comes last because it counts: a client already refused by one of the caps does not
    // use up its address's share for this second.
    if (!room || from_address >= options.max_per_address || !attempt(from.address())) {
      refuse(hd, from, to, NGTCP2_CONNECTION_REFUSED);
      return;
    }
    auto conn = make_connection(hd, from, to, odcid);
    // An awaited peer that took an ordinary place is counted as a stranger from here on.
    if (conn) conn->impl().reserved = is_reserved && awaited < options.reserved_connections;
    if (!conn) return;
    conn->impl().on_packet(data, len);
    // The first packet may already have ended the connection, and then accept() does not get to
    // see it. Otherwise it is queued with the handshake still under way, so the accepting side has
    // to await handshake().
    if (conn->closed()) return;
    incoming.push_back(conn);
    wake.cancel();
  }

  void send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const udp::endpoint& to) {
    // The client must use this id as the destination of its next Initial; make_connection() states
    // it back as retry_scid.
    const ngtcp2_cid scid = random_cid(18);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
    const auto tokenlen = ngtcp2_crypto_generate_retry_token(
        token.data(), retry_secret.data(), retry_secret.size(), hd.version,
        reinterpret_cast<const ngtcp2_sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size()), &scid,
        &hd.dcid, now_ts());
    if (tokenlen < 0) return;
    std::array<std::uint8_t, 256> out{};
    const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(tokenlen));
    if (n > 0) send(out.data(), static_cast<std::size_t>(n), from, to.address().to_v4());
  }

  void refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const udp::endpoint& to, std::uint64_t code) {
    std::array<std::uint8_t, 256> out{};
    auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
                                                  nullptr, 0);
    if (n > 0) send(out.data(), static_cast<std::size_t>(n), from, to.address().to_v4());
  }

  // Counts a new connection from `a`; false once the address has opened its share in the current second.
  bool attempt(const asio::ip::address& a) {
    const auto now = std::chrono::steady_clock::now();
    // A fixed window, not a sliding one. With a share of 5, the sixth connection from an address
    // within the second is refused, and all counts start again when the second is over.
    if (now - attempts_second >= std::chrono::seconds(1)) {
      attempts_second = now;
      attempts.clear();
    }
    // Bounds the table at 4,096 addresses; until the next second, others are refused.
    if (attempts.size() >= 4096 && !attempts.contains(a)) return false;
    return ++attempts[a] <= options.attempts_per_address_per_second;
  }

  std::shared_ptr<Connection> make_connection(const ngtcp2_pkt_hd& hd, const udp::endpoint& from,
                                              const udp::endpoint& to, const ngtcp2_cid& odcid) {
    auto impl = std::make_unique<Connection::Impl>(std::static_pointer_cast<Endpoint>(shared_from_this()));
    auto* c = impl.get();
    c->remote = from;
    c->source = to.address().to_v4();
    c->local_addr.set(to);
    c->remote_addr.set(from);
    c->hello = options.client_hello;
    c->psk = options.psk;

    // The flag keeps GnuTLS from sending session tickets after the handshake by itself.
    int rv = gnutls_init(&c->session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
    if (rv >= 0) rv = ngtcp2_crypto_gnutls_configure_server_session(c->session) == 0 ? 0 : GNUTLS_E_INTERNAL_ERROR;
    if (rv >= 0) rv = gnutls_priority_set(c->session, priority);
    if (rv >= 0) rv = gnutls_credentials_set(c->session, GNUTLS_CRD_PSK, cred);
    if (rv < 0) return nullptr;
    c->conn_ref.get_conn = Connection::Impl::get_conn;
    c->conn_ref.user_data = c;
    gnutls_session_set_ptr(c->session, &c->conn_ref);
    if (c->hello) {
      gnutls_handshake_set_hook_function(c->session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE,
                                         Connection::Impl::client_hello_hook);
    }

    ngtcp2_cid scid = random_cid(18);
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
    settings.max_window = options.connection_window;
    settings.max_stream_window = options.stream_window;
    size_packets(settings, from);
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = options.max_streams_uni;
    // A sender's wait_accepted() compares against this value, so it has to leave room for the head
    // of a stream; otherwise the sender could not send the head it waits on.
    params.initial_max_stream_data_uni = options.initial_stream_window;
    params.initial_max_data = options.connection_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_MILLISECONDS;
    // The connection follows a Retry: the client's first destination id, and the one the Retry gave.
    params.original_dcid = odcid;
    // A client compares both ids with what it saw and ends the handshake when either is wrong,
    // which proves that the Retry came from this server.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    params.stateless_reset_token_present = 1;
    random_bytes(params.stateless_reset_token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto cb = Connection::Impl::callbacks(false);
    ngtcp2_path p = c->path();
    rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c);
    if (rv != 0) return nullptr;
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);

    auto conn = std::make_shared<Connection>(std::move(impl));
    c->self = conn;
    // Until the client learns scid from the first answer it goes on using the id from the Retry,
    // so both must lead here.
    std::string k1 = cid_key(hd.dcid.data, hd.dcid.datalen), k2 = cid_key(scid.data, scid.datalen);
    c->cids = {k1, k2};
    by_cid[k1] = conn;
    by_cid[k2] = conn;
    live.insert(conn);
    return conn;
  }
};

namespace {

asio::awaitable<void> server_receive_loop(std::shared_ptr<Server::Impl> ep) {
  std::vector<std::uint8_t> buf(kPacketBuffer);
  const int fd = ep->socket_.native_handle();
  for (;;) {
    auto [ec] = co_await ep->socket_.async_wait(udp::socket::wait_read, asio::experimental::as_tuple(asio::use_awaitable));
    // Checked before the socket is touched again: after close() the descriptor in `fd` may belong
    // to something else.
    if (ep->is_closed || ec == asio::error::operation_aborted) co_return;
    // Every waiting datagram, each with the local address it was sent to.
    for (int i = 0; i < 256 && !ep->is_closed; ++i) {
      sockaddr_storage peer{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr msg{};
      msg.msg_name = &peer;
      msg.msg_namelen = sizeof peer;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) break;
      if (peer.ss_family != AF_INET) continue;
      udp::endpoint from;
      std::memcpy(from.data(), &peer, sizeof(sockaddr_in));
      udp::endpoint to = ep->local_;
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(cm), sizeof info);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &info.ipi_addr, 4);
          to = udp::endpoint(asio::ip::address_v4(b), ep->local_.port());
        }
      }
      ep->on_datagram(buf.data(), static_cast<std::size_t>(n), from, to);
    }
    // Emptied before the flushes, so the next batch starts afresh. A connection that got 40
    // datagrams in this one is flushed once, not 40 times.
    auto touched = std::exchange(ep->touched, {});
    for (auto& c : touched) c->impl().flush();
  }
}

}  // namespace

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Dropping the Server does not stop it: the receive loop holds its own reference to the endpoint
// until close() is called.
Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::start(asio::any_io_executor executor, ServerOptions options) {
  auto ep = std::make_shared<Impl>(asio::make_strand(executor));
  if (options.psk.identity.empty()) return fail("no pre-shared key");
  int rv = gnutls_psk_allocate_server_credentials(&ep->cred);
  if (rv >= 0) gnutls_psk_set_server_credentials_function2(ep->cred, Connection::Impl::server_psk);
  if (rv >= 0) rv = gnutls_priority_init2(&ep->priority, kPriority, nullptr, 0);
  if (rv < 0) return fail(gnutls_strerror(rv));
  ep->options = std::move(options);
  // Drawn anew at each start, so Retry tokens from an earlier run no longer pass.
  random_bytes(ep->retry_secret.data(), ep->retry_secret.size());
  ep->wake.expires_at(asio::steady_timer::time_point::max());

  asio::error_code ec;
  ep->socket_.open(udp::v4(), ec);
  // Port 0 lets the system choose; local_ then holds the port that port() reports.
  if (!ec) ep->socket_.bind(udp::endpoint(ep->options.bind_address, 0), ec);
  if (!ec) ep->socket_.non_blocking(true, ec);
  if (!ec) ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) return fail(ec.message());
  widen_buffers(ep->socket_.native_handle());
  int on = 1;
  // Required, not just useful: without it the server could not tell which of its addresses a peer
  // wrote to, and so could not answer from it.
  if (::setsockopt(ep->socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    return fail(std::strerror(errno));
  }
  asio::co_spawn(ep->strand_, server_receive_loop(ep), asio::detached);
  return std::make_shared<Server>(ep);
}

Strand Server::strand() const { return impl_->strand_; }
std::uint16_t Server::port() const { return impl_->local_.port(); }

// Connections queued before close() are still handed out; nullptr comes once the queue is empty
// and the server is closed.
asio::awaitable<std::shared_ptr<Connection>> Server::accept() {
  auto ep = impl_;
  for (;;) {
    if (!ep->incoming.empty()) {
      auto c = ep->incoming.front();
      ep->incoming.pop_front();
      co_return c;
    }
    if (ep->is_closed) co_return nullptr;
    co_await ep->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

void Server::close() {
  // Posted to the strand, so this may be called from any thread and returns before the server has
  // stopped.
  asio::post(impl_->strand_, [ep = impl_] {
    ep->is_closed = true;
    asio::error_code ec;
    ep->socket_.close(ec);
    ep->wake.cancel();
    // Copied for the same reason as in flush_all(). The socket is already closed, so peers are
    // sent no close and notice through their own timeouts.
    auto conns = ep->live;
    for (auto& c : conns) c->impl().mark_closed("server closed");
  });
}

}  // namespace zembra::quic
