// The frame parser alone: how its body storage grows when a peer sends a large frame in tiny pieces.
#include "tcp_sync/frame_parser.h"

#include <gtest/gtest.h>

#include <set>

namespace {

namespace tcp_sync = zembra::tcp_sync;

// A 1 MiB body arriving one byte per read moves to new storage only as its storage doubles (a handful of
// times), not on every read: each read of the first 64 KiB used to copy the body received so far.
TEST(FrameParser, ABodyArrivingByteByByteMovesOnlyAsItsStorageDoubles) {
  constexpr std::uint32_t kLen = 1 << 20;
  tcp_sync::FrameParser parser;
  const std::uint8_t head[4] = {0x00, 0x10, 0x00, 0x00};
  for (const std::uint8_t b : head) {
    auto buf = parser.next_buffer();
    ASSERT_FALSE(buf.empty());
    buf[0] = b;
    ASSERT_TRUE(parser.commit(1));
  }
  ASSERT_TRUE(parser.in_body());
  std::set<const std::uint8_t*> starts;  // where the body's storage began, read by read
  std::size_t got = 0;
  while (!parser.done()) {
    auto buf = parser.next_buffer();
    ASSERT_FALSE(buf.empty());
    ASSERT_LE(buf.size(), 64u * 1024);
    starts.insert(buf.data() - got);
    buf[0] = static_cast<std::uint8_t>(got * 7);
    ASSERT_TRUE(parser.commit(1));
    ++got;
  }
  EXPECT_EQ(got, kLen);
  EXPECT_LE(starts.size(), 6u);  // 64 KiB, then doubling to 1 MiB
  const auto body = parser.take_body();
  ASSERT_EQ(body.size(), kLen);
  for (std::size_t i = 0; i < body.size(); i += 4099) ASSERT_EQ(body[i], static_cast<std::uint8_t>(i * 7)) << i;
}

}  // namespace
