#pragma once
// The frame's parsing without any I/O: a 4-byte big-endian length, then that many body bytes. The
// reader hands out the buffer the next bytes go into and is told how many arrived; the length is checked
// against the maximum before any body buffer exists, and the body grows only as its bytes arrive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/result.h"

namespace zembra::tcp_sync {

inline constexpr std::uint32_t kMaxFrameBytes = 67'108'864;

class FrameParser {
 public:
  // Where the next bytes go: at most 64 KiB of the body at a time, or what is left of the length.
  // Empty once the frame is complete.
  std::span<std::uint8_t> next_buffer();
  // `n` bytes (at most the size of the last buffer) were written into the last buffer. Fails, once the
  // length is whole, for a length above kMaxFrameBytes.
  Result<void> commit(std::size_t n);
  // Whether the length is read (and the parser is on the body).
  bool in_body() const { return have_len_ == len_bytes_.size(); }
  bool done() const { return in_body() && !refused_ && body_have_ == len_; }
  // The body, once done().
  std::vector<std::uint8_t> take_body() {
    body_.resize(body_have_);
    return std::move(body_);
  }

 private:
  std::array<std::uint8_t, 4> len_bytes_{};
  std::size_t have_len_ = 0;
  std::uint32_t len_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t body_have_ = 0;  // the body bytes received; body_ may be longer by the buffer handed out
  bool refused_ = false;       // the length was above the maximum: no buffer is handed out any more
};

}  // namespace zembra::tcp_sync
