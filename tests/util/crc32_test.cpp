// util::crc32 against zlib's crc32 on every length and alignment around the folding's block sizes, carried
// across uneven pieces, and on a buffer large enough for the 64-byte loop to run long.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "util/crc32.h"

namespace zembra::util {
namespace {

std::uint32_t zlib_crc(const unsigned char* p, std::size_t n) { return static_cast<std::uint32_t>(::crc32_z(0, p, n)); }

TEST(Crc32, SameAsZlib) {
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);  // the check value of CRC-32/ISO-HDLC
  EXPECT_EQ(crc32(0, "", 0), 0u);
  std::mt19937 rng(7);
  std::vector<unsigned char> bytes(1 << 20);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  for (std::size_t offset = 0; offset < 16; ++offset)
    for (std::size_t n = 0; n <= 300; ++n)
      ASSERT_EQ(crc32(0, bytes.data() + offset, n), zlib_crc(bytes.data() + offset, n)) << offset << " " << n;
  EXPECT_EQ(crc32(0, bytes.data(), bytes.size()), zlib_crc(bytes.data(), bytes.size()));
  const std::vector<unsigned char> zeros(100'000, 0), ones(100'000, 0xFF);
  EXPECT_EQ(crc32(0, zeros.data(), zeros.size()), zlib_crc(zeros.data(), zeros.size()));
  EXPECT_EQ(crc32(0, ones.data(), ones.size()), zlib_crc(ones.data(), ones.size()));
}

TEST(Crc32, CarriesAcrossPieces) {
  std::mt19937 rng(11);
  std::vector<unsigned char> bytes(200'003);
  for (auto& b : bytes) b = static_cast<unsigned char>(rng());
  for (std::size_t piece : {1u, 15u, 63u, 64u, 65u, 1000u, 65'537u}) {
    std::uint32_t crc = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      crc = crc32(crc, bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(crc, zlib_crc(bytes.data(), bytes.size())) << piece;
  }
}

}  // namespace
}  // namespace zembra::util
