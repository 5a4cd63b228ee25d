#include "tcp_sync/frame_parser.h"

#include <algorithm>

#include <fmt/format.h>

namespace zembra::tcp_sync {

namespace {
constexpr std::size_t kStep = 64 * 1024;
}

std::span<std::uint8_t> FrameParser::next_buffer() {
  if (!in_body()) return std::span(len_bytes_).subspan(have_len_);
  if (refused_ || body_have_ == len_) return {};
  const std::size_t want = std::min<std::size_t>(kStep, len_ - body_have_);
  // The storage at least doubles when it grows, capped at the announced length: a peer that announces
  // 64 MiB and sends nothing holds only the first step here, and one that sends a byte at a time causes
  // a few moves of the body, not one per read. Bytes of a step already handed out are not cleared again.
  if (body_.size() < body_have_ + want) {
    if (body_.capacity() < body_have_ + want)
      body_.reserve(std::min<std::size_t>(len_, std::max(body_.capacity() * 2, body_have_ + want)));
    body_.resize(body_have_ + want);
  }
  return std::span(body_).subspan(body_have_, want);
}

Result<void> FrameParser::commit(std::size_t n) {
  if (!in_body()) {
    have_len_ += std::min(n, len_bytes_.size() - have_len_);
    if (!in_body()) return {};
    len_ = (std::uint32_t{len_bytes_[0]} << 24) | (std::uint32_t{len_bytes_[1]} << 16) |
           (std::uint32_t{len_bytes_[2]} << 8) | std::uint32_t{len_bytes_[3]};
    if (len_ > kMaxFrameBytes) {
      refused_ = true;
      return fail(fmt::format("frame too large: {} bytes (max {})", len_, kMaxFrameBytes));
    }
    return {};
  }
  if (refused_) return {};
  body_have_ = std::min<std::size_t>(body_have_ + n, body_.size());
  return {};
}

}  // namespace zembra::tcp_sync
