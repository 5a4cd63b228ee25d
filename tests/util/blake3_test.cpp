// BLAKE3 against the official test vectors (input byte i is i % 251).
#include "util/blake3.h"

#include <gtest/gtest.h>

#include <string>

using zembra::util::Blake3;

namespace {

// Builds the shared test input. The period of 251 does not divide BLAKE3's 64-byte block or
// 1024-byte chunk, so neighbouring chunks differ: byte 1024 is 1024 % 251 = 20, not 0, and a
// mixed-up chunk order would change the input.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string hex(const std::vector<uint8_t>& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  // High half first: 0xaf gives d[10] and d[15], so "af". Leading zeros stay, and each byte takes
  // exactly two digits.
  for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
  return s;
}

struct Vector {
  size_t len;
  const char* digest;
};

// Most lengths sit on or one byte past a multiple of 1024, where a new chunk begins and the hash
// tree changes shape; 63, 64 and 65 do the same for one block.
constexpr Vector kVectors[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
    {63, "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b"},
    {64, "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98"},
    {65, "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee"},
    {1023, "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
    {2048, "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b6879522563030"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd2"},
    {3073, "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd3"},
    {4096, "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e969"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb995"},
    {5120, "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833"},
    {5121, "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff"},
    {6144, "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca205"},
    {6145, "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f"},
    {7168, "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a"},
    {7169, "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e7817"},
    {8192, "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a63"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3b"},
    {16384, "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde4"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085"},
};

}  // namespace

TEST(Blake3, OfficialVectorsWholeAndInPieces) {
  for (const Vector& v : kVectors) {
    const std::string input = pattern(v.len);
    EXPECT_EQ(zembra::util::blake3_hex(input), v.digest) << "len " << v.len;
    // Feeding the same bytes in uneven pieces gives the same digest.
    for (size_t step : {1u, 7u, 64u, 1000u, 1024u, 4099u}) {
      // A hasher accumulates its input, so each step size needs a fresh one.
      Blake3 h;
      // substr shortens the last piece: 1025 bytes in steps of 1000 arrive as 1000 and 25. For
      // length 0 the loop never runs, so finalizing without an update must give the empty-input
      // digest.
      for (size_t off = 0; off < input.size(); off += step) h.update(input.substr(off, step));
      ASSERT_EQ(h.finalize_hex(), v.digest) << "len " << v.len << " step " << step;
    }
  }
}

TEST(Blake3, ExtendedOutputContinuesTheDigest) {
  Blake3 h;
  h.update(pattern(1025));
  // The first 32 bytes equal the table's digest for length 1025. Asking for 131 bytes, 2 * 64 + 3,
  // makes the output run through two full 64-byte output blocks and stop inside a third.
  EXPECT_EQ(hex(h.finalize(131)),
            "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de600"
            "35742ec71bd08ac275a1b51cc6bfe332b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f955c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a");
}

TEST(Blake3, FileDigestMatchesInMemoryDigest) {
  // 68 full chunks and 368 bytes more, so the file ends inside a chunk.
  const std::string data = pattern(70000);
  const auto file = std::filesystem::temp_directory_path() / "zembra-blake3-test.bin";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    // Closing flushes the buffered tail to disk, which must happen before the file is hashed by
    // path.
    std::fclose(f);
  }
  auto r = zembra::util::blake3_file_hex(file);
  // Removed before the assertion, because a failing ASSERT_TRUE returns at once and would leave
  // the file behind.
  std::filesystem::remove(file);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, zembra::util::blake3_hex(data));
  // An unopenable path yields no value, which keeps it distinct from the digest of an empty file.
  EXPECT_FALSE(zembra::util::blake3_file_hex("/nonexistent/file").has_value());
}
