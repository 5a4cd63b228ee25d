/*
 * Checks hexadecimal conversion and time formatting against fixed values, and random output by
 * shape, length and distinctness, since its content cannot be predicted. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "util/hex.h"
#include "util/random.h"
#include "util/time.h"
#include "util/uuid.h"

using namespace zembra::util;

TEST(Hex, RoundTripAndRejects) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa0, 0xff, 0x7e};
  EXPECT_EQ(to_hex(bytes), "000fa0ff7e");
  // Decoding takes both letter cases, while encoding writes lower case.
  EXPECT_EQ(from_hex("000FA0ff7e"), bytes);
  EXPECT_EQ(to_hex(std::string_view("")), "");
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // "0x00" has an even length, so only its x can get it refused.
  for (const char* bad : {"0", "abc", "zz", "0g", " 00", "0x00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

TEST(Uuid, VersionFourShapeAndUnique) {
  // The fixed 4 is the version digit; [89ab] holds the variant, whose top two bits are 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, shape)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, FillsRequestedLengthWithDistinctOutput) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  auto a = random_bytes(32), b = random_bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

TEST(Time, FormatsUtc) {
  using namespace std::chrono;
  // The fraction is .123456789, so six digits show truncation: rounding would end in 123457.
  const SystemTime t = SystemTime{seconds(1710419696)} + microseconds(123456) + nanoseconds(789);
  EXPECT_EQ(rfc3339_utc(t), "2024-03-14T12:34:56.123456Z");
  EXPECT_EQ(rfc3339_utc(t, 3), "2024-03-14T12:34:56.123Z");
  EXPECT_EQ(rfc3339_utc(t, 9), "2024-03-14T12:34:56.123456789Z");
  EXPECT_EQ(rfc3339_utc(t, 0), "2024-03-14T12:34:56Z");
  EXPECT_EQ(utc_date(t), "2024-03-14");
  EXPECT_EQ(sqlite_datetime(t), "2024-03-14 12:34:56");
  EXPECT_EQ(unix_seconds(t), 1710419696);
  EXPECT_EQ(unix_millis(t), 1710419696123);
  EXPECT_EQ(unix_nanos(t), 1710419696123456789);
  EXPECT_EQ(unix_seconds(SystemTime{seconds(-5)}), 0);  // before 1970 counts as 0
  EXPECT_EQ(utc_date(SystemTime{seconds(0)}), "1970-01-01");
  EXPECT_EQ(from_unix_millis(1710419696123), SystemTime{milliseconds(1710419696123)});
}
