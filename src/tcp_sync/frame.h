#pragma once
// The sync transport's frame: a 4-byte big-endian length, then that many body bytes (one compact JSON
// text). The reader refuses a length above 64 MiB before reading any of the body, and can give up on a
// peer that falls silent.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <tuple>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tcp_sync/frame_parser.h"
#include "util/result.h"

namespace zembra::tcp_sync {

// The TCP port of the sync transport on every node.
inline constexpr std::uint16_t kSyncPort = 47321;

// The text of an I/O error as the frame functions report it: an end of stream is "early eof".
inline std::string io_error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

// How long a reader waits for the next bytes of a frame; nullopt: without limit.
struct ReadLimits {
  std::optional<std::chrono::steady_clock::duration> idle;
};

namespace detail {
// Reads up to `buf.size()` bytes; `silent` when `idle` passed without a byte.
template <class Stream>
asio::awaitable<std::tuple<asio::error_code, std::size_t, bool>> read_some(Stream& stream, asio::mutable_buffer buf,
                                                                           const ReadLimits& limits) {
  if (!limits.idle) {
    auto [ec, n] = co_await stream.async_read_some(buf, asio::experimental::as_tuple(asio::use_awaitable));
    co_return std::tuple{ec, n, false};
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(stream.get_executor(), *limits.idle);
  auto r = co_await (stream.async_read_some(buf, asio::experimental::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::tuple{asio::error_code(asio::error::timed_out), std::size_t{0}, true};
  auto [ec, n] = std::get<0>(r);
  co_return std::tuple{ec, n, false};
}

inline std::string silent_text(const ReadLimits& limits) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.idle).count();
  if (ms % 1000 == 0) return fmt::format("connection silent for {} s", ms / 1000);
  return fmt::format("connection silent for {} ms", ms);
}
}  // namespace detail

// Reads one frame's body from `stream` (an Asio stream, e.g. a TCP socket). The body grows as its bytes
// arrive: a peer that announces 64 MiB and sends nothing holds no 64 MiB here.
template <class Stream>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(Stream& stream, ReadLimits limits = {}) {
  FrameParser parser;
  while (!parser.done()) {
    const char* part = parser.in_body() ? "body" : "len";
    const auto buf = parser.next_buffer();
    auto [ec, n, silent] = co_await detail::read_some(stream, asio::buffer(buf.data(), buf.size()), limits);
    if (silent) co_return fail(fmt::format("read frame {}: {}", part, detail::silent_text(limits)));
    if (auto taken = parser.commit(n); !taken) co_return std::unexpected(taken.error());
    if (ec) co_return fail(fmt::format("read frame {}: {}", part, io_error_text(ec)));
  }
  co_return parser.take_body();
}

// Writes `body` as one frame. The length is the body's byte count (the reader enforces the maximum); a
// body of 4 GiB or more, which the length cannot describe, is refused before anything is written.
template <class Stream>
asio::awaitable<Result<void>> write_frame(Stream& stream, std::string_view body) {
  if (body.size() > 0xffffffffu) co_return fail("write frame len: body of 4 GiB or more");
  const auto len = static_cast<std::uint32_t>(body.size());
  std::array<std::uint8_t, 4> len_bytes{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(len_bytes), asio::experimental::as_tuple(asio::use_awaitable));
  if (!ec && n == 0) co_return fail("write frame len: write zero");
  if (ec) co_return fail(fmt::format("write frame len: {}", io_error_text(ec)));
  if (!body.empty()) {
    auto [ec2, n2] = co_await asio::async_write(stream, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
    if (!ec2 && n2 == 0) co_return fail("write frame body: write zero");
    if (ec2) co_return fail(fmt::format("write frame body: {}", io_error_text(ec2)));
  }
  co_return Result<void>{};
}

}  // namespace zembra::tcp_sync
