// The sync transport's frame reader on outside input. The libFuzzer build (scripts/test-fuzz-frame.sh)
// drives the frame parser alone, the part `tcp_sync::read_frame` runs on every byte a peer sends; the
// ordinary test run puts the stored inputs (tests/tcp_sync/fuzz/corpus) through the same checks and
// through `read_frame` on a real socket pair as well.
//
// Checks on every input, for the bytes arriving all at once, in uneven pieces and (up to 4 KiB) one at a
// time: no crash and no read or write outside the buffers (the sanitizers see to both); no buffer handed
// out is larger than 64 KiB or reaches past the announced length; the outcome is exactly the one the
// length prefix calls for (the body as sent, after exactly 4 + length bytes; the size refusal above 64 MiB
// on the fourth byte, with no body buffer after it; an unfinished frame for a short length or body).
// The socket check adds the reader's texts ("read frame len: early eof", "read frame body: early eof")
// and that a body that was read writes back with `write_frame` to the same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tcp_sync/frame_parser.h"

namespace fzf {

namespace tcp_sync = zembra::tcp_sync;

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "frame fuzz: %s\n", what);
  std::abort();
}

// The announced length, for an input of at least 4 bytes.
inline std::uint32_t announced(std::span<const std::uint8_t> input) {
  return (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) | (std::uint32_t{input[2]} << 8) |
         std::uint32_t{input[3]};
}

// How the bytes arrive: each read gets at most `piece(i)` bytes, i counting the reads.
enum class Arrival { Whole, Bytewise, Uneven };

inline std::size_t piece(Arrival how, std::size_t i, std::span<const std::uint8_t> input) {
  switch (how) {
    case Arrival::Whole: return input.size() + 1;
    case Arrival::Bytewise: return 1;
    case Arrival::Uneven: break;
  }
  // Sizes 1 .. 4099 taken from the input itself, so that the fuzzer steers them too.
  const std::uint8_t b = input.empty() ? 0 : input[(i * 7) % input.size()];
  return 1 + (b * 131 + i * 13) % 4099;
}

inline void check_parser(std::span<const std::uint8_t> input, Arrival how) {
  tcp_sync::FrameParser parser;
  std::size_t used = 0;
  bool refused = false;
  for (std::size_t i = 0; !parser.done() && used < input.size(); ++i) {
    const auto buf = parser.next_buffer();
    if (buf.empty()) fault("no buffer for an unfinished frame");
    if (buf.size() > 64 * 1024) fault("a buffer above 64 KiB");
    if (parser.in_body() && used - 4 + buf.size() > announced(input)) fault("a buffer past the announced length");
    const std::size_t n = std::min({buf.size(), input.size() - used, piece(how, i, input)});
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(used), n, buf.begin());
    used += n;
    if (auto taken = parser.commit(n); !taken) {
      if (used != 4 || announced(input) <= tcp_sync::kMaxFrameBytes) fault("a length within the maximum was refused");
      if (taken.error().message !=
          fmt::format("frame too large: {} bytes (max {})", announced(input), tcp_sync::kMaxFrameBytes))
        fault("the size refusal has another text");
      if (!parser.next_buffer().empty()) fault("a buffer after the size refusal");
      refused = true;
      break;
    }
  }
  if (input.size() < 4) {
    if (parser.done() || parser.in_body()) fault("a short length was taken");
    return;
  }
  const std::uint32_t len = announced(input);
  if (len > tcp_sync::kMaxFrameBytes) {
    if (!refused) fault("an oversized length was not refused");
    return;
  }
  if (input.size() - 4 < len) {
    if (parser.done() || !parser.in_body()) fault("a short body was taken as a frame");
    return;
  }
  if (!parser.done()) fault("a complete frame was not finished");
  if (used != 4 + std::size_t{len}) fault("the frame ended elsewhere than after its length");
  if (!parser.next_buffer().empty()) fault("a buffer after the end of the frame");
  const auto body = parser.take_body();
  if (body.size() != len || !std::equal(body.begin(), body.end(), input.begin() + 4)) fault("the body changed");
}

inline void check_parser(std::span<const std::uint8_t> input) {
  check_parser(input, Arrival::Whole);
  check_parser(input, Arrival::Uneven);
  // Byte by byte only where that stays quick; the uneven pieces cover the longer inputs.
  if (input.size() <= 4096) check_parser(input, Arrival::Bytewise);
}

}  // namespace fzf

#ifdef ZEMBRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fzf::check_parser(std::span(data, size));
  return 0;
}
#else
#include <asio.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.h"
#include "tcp_sync/frame.h"

namespace fzf {

using Socket = asio::local::stream_protocol::socket;

// Sends `bytes` from one end of a socket pair, ends that side, and reads one frame at the other end.
inline zembra::Result<std::vector<std::uint8_t>> read_one(asio::io_context& io, std::span<const std::uint8_t> bytes) {
  Socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  asio::write(writer, asio::buffer(bytes.data(), bytes.size()));
  writer.shutdown(Socket::shutdown_send);
  auto fut = asio::co_spawn(io, tcp_sync::read_frame(reader), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

inline void check_socket(std::span<const std::uint8_t> input) {
  asio::io_context io;
  auto got = read_one(io, input);
  if (input.size() < 4) {
    if (got || got.error().message != "read frame len: early eof") fault("a short length was not refused");
    return;
  }
  const std::uint32_t len = announced(input);
  if (len > tcp_sync::kMaxFrameBytes) {
    if (got || got.error().message != fmt::format("frame too large: {} bytes (max {})", len, tcp_sync::kMaxFrameBytes))
      fault("an oversized length was not refused");
    return;
  }
  if (input.size() - 4 < len) {
    if (got || got.error().message != "read frame body: early eof") fault("a short body was not refused");
    return;
  }
  if (!got) fault("a complete frame was refused");
  if (got->size() != len || !std::equal(got->begin(), got->end(), input.begin() + 4)) fault("the body changed");
  // The body written as a frame reads back the same.
  Socket writer(io), reader(io);
  asio::local::connect_pair(writer, reader);
  const std::string body(got->begin(), got->end());
  auto write_and_read = [&]() -> asio::awaitable<zembra::Result<std::vector<std::uint8_t>>> {
    if (auto w = co_await tcp_sync::write_frame(writer, body); !w) co_return std::unexpected(w.error());
    co_return co_await tcp_sync::read_frame(reader);
  };
  auto fut = asio::co_spawn(io, write_and_read(), asio::use_future);
  io.restart();
  io.run();
  auto again = fut.get();
  if (!again || *again != *got) fault("a body did not survive writing and reading");
}

}  // namespace fzf

// Every stored input (tests/tcp_sync/fuzz/corpus) passes the checks, in the parser and on a socket.
TEST(FrameFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/tcp_sync/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fzf::check_parser(bytes);
    fzf::check_socket(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
