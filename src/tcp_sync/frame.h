#pragma once
// The sync transport's frame: a 4-byte big-endian length, then that many body bytes (one compact JSON
// text). The reader refuses a length above 64 MiB before reading any of the body.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/result.h"

namespace zembra::tcp_sync {

inline constexpr std::uint32_t kMaxFrameBytes = 67'108'864;
// The TCP port of the sync transport on every node.
inline constexpr std::uint16_t kSyncPort = 47321;

// The text of an I/O error as the frame functions report it: an end of stream is "early eof".
inline std::string io_error_text(const asio::error_code& ec) {
  if (ec == asio::error::eof) return "early eof";
  return ec.message();
}

// Reads one frame's body from `stream` (an Asio stream, e.g. a TCP socket).
template <class Stream>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_frame(Stream& stream) {
  std::array<std::uint8_t, 4> len_bytes{};
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(len_bytes), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(fmt::format("read frame len: {}", io_error_text(ec)));
  const std::uint32_t len = (std::uint32_t{len_bytes[0]} << 24) | (std::uint32_t{len_bytes[1]} << 16) |
                            (std::uint32_t{len_bytes[2]} << 8) | std::uint32_t{len_bytes[3]};
  if (len > kMaxFrameBytes) co_return fail(fmt::format("frame too large: {} bytes (max {})", len, kMaxFrameBytes));
  std::vector<std::uint8_t> body(len);
  if (len > 0) {
    auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec2) co_return fail(fmt::format("read frame body: {}", io_error_text(ec2)));
  }
  co_return body;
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
