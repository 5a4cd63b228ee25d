// The sync transport's frame reader on outside input: the bytes a peer sends arrive on a real socket and
// `tcp_sync::read_frame` reads one frame from them. The stored inputs (tests/tcp_sync/fuzz/corpus) go
// through the checks in the ordinary test run. (No libFuzzer build: the machine's clang 14 cannot compile
// these coroutines with the fuzzer's instrumentation.)
//
// Checks on every input: no crash and no read outside the buffers (the sanitizers see to both); the
// outcome is exactly the one the length prefix calls for (the body as sent; "read frame len: early eof"
// for fewer than 4 bytes; the size refusal above 64 MiB before any body is read; "read frame body: early
// eof" for a short body); and a body that was read writes back with `write_frame` to the same bytes.
#include <asio.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tcp_sync/frame.h"

namespace fzf {

namespace tcp_sync = zembra::tcp_sync;
using Socket = asio::local::stream_protocol::socket;

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "frame fuzz: %s\n", what);
  std::abort();
}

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

inline void check_one(std::span<const std::uint8_t> input) {
  asio::io_context io;
  auto got = read_one(io, input);
  if (input.size() < 4) {
    if (got || got.error().message != "read frame len: early eof") fault("a short length was not refused");
    return;
  }
  const std::uint32_t len = (std::uint32_t{input[0]} << 24) | (std::uint32_t{input[1]} << 16) |
                            (std::uint32_t{input[2]} << 8) | std::uint32_t{input[3]};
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

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/test_env.h"

// Every stored input (tests/tcp_sync/fuzz/corpus) passes the checks.
TEST(FrameFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/tcp_sync/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fzf::check_one(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
