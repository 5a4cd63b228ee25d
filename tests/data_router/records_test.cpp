// The live-data reply records: the object and positional forms, presence rules, and the series readers.
#include <gtest/gtest.h>

#include "data_router/data_router.h"
#include "records/record.h"
#include "records/web.h"

namespace zembra {
namespace {

using namespace records;
namespace dr = data_router;

// Turns success and failure into one text, so a single table can hold both. The value read is
// dropped; tests that need it call from_json themselves. T appears only in the return path, so
// callers must name it.
template <class T>
std::string read(const std::string& json) {
  auto r = from_json<T>(json);
  return r ? "ok" : r.error().message;
}

TEST(LiveDataRecords, ReadRules) {
  // The reads run while this table is being built, and the loop below only compares texts. In an
  // array, only trailing fields with a default may be left out: YfMeta takes four of its five
  // elements but not three, although its object form accepts a symbol and a null price alone.
  // Extra elements are refused where the surplus starts, column 26 for the seventh address
  // element. Null is not the same as absent: the price may be null, while "org" and the change
  // percentage may be missing but not null.
  const std::pair<std::string, std::string> cases[] = {
      // positional forms
      {read<IpResp>(R"(["1.2.3.4"])"), "ok"},
      {read<IpResp>(R"([])"), "invalid length 0, expected struct IpResp with 6 elements at line 1 column 2"},
      {read<GeoHit>(R"(["n","c",1])"), "invalid length 3, expected struct GeoHit with 4 elements at line 1 column 11"},
      {read<OmResp>(R"([{"temperature_2m":1,"relative_humidity_2m":1,"apparent_temperature":1,"weather_code":1,"wind_speed_10m":1,"cloud_cover":1,"precipitation":1}])"),
       "invalid length 1, expected struct OmResp with 2 elements at line 1 column 142"},
      {read<OmCurrent>(R"([1,2,3,4,5,6])"), "invalid length 6, expected struct OmCurrent with 7 elements at line 1 column 13"},
      {read<OmDaily>(R"([[],[],[]])"), "invalid length 3, expected struct OmDaily with 5 elements at line 1 column 10"},
      {read<OmDaily>(R"([[],[],[],[]])"), "ok"},
      {read<FrankfurterResp>(R"(["EUR","d"])"), "invalid length 2, expected struct FrankfurterResp with 3 elements at line 1 column 11"},
      {read<YfMeta>(R"(["X",1,"USD"])"), "invalid length 3, expected struct YfMeta with 5 elements at line 1 column 13"},
      {read<YfMeta>(R"(["X",null,null,null])"), "ok"},
      {read<YfResult>(R"([])"), "invalid length 0, expected struct YfResult with 1 element at line 1 column 2"},
      {read<YfChartRoot>(R"([])"), "invalid length 0, expected struct YfChartRoot with 1 element at line 1 column 2"},
      {read<YfChart>(R"([null])"), "invalid length 1, expected struct YfChart with 2 elements at line 1 column 6"},
      {read<GeoResp>(R"([])"), "ok"},
      {read<IpResp>(R"(["1","2","3","4","5","6","7"])"), "trailing characters at line 1 column 26"},
      // presence and kinds
      {read<IpResp>(R"({"ip":"1","org":null})"), "invalid type: null, expected a string at line 1 column 20"},
      {read<YfMeta>(R"({"symbol":"X","regularMarketChangePercent":null})"), "invalid type: null, expected f64 at line 1 column 47"},
      {read<YfMeta>(R"({"symbol":"X","regularMarketPrice":null})"), "ok"},
      {read<IpResp>(R"({"ip":"1","ip":"1"})"), "duplicate field `ip` at line 1 column 14"},
      {read<YfChartRoot>(R"({"Chart":{}})"), "missing field `chart` at line 1 column 12"},
      {read<IpResp>(R"({"ip":"1"} x)"), "trailing characters at line 1 column 12"},
      {read<IpResp>(R"({"ip":"1"} {"ip":"2"})"), "trailing characters at line 1 column 12"},
      {read<IpResp>(""), "EOF while parsing a value at line 1 column 0"},
      {read<OmCurrent>(R"({"temperature_2m":1,"relative_humidity_2m":81,"apparent_temperature":1,"weather_code":3.0,"wind_speed_10m":1,"cloud_cover":1,"precipitation":1})"),
       "invalid type: floating point `3.0`, expected u8 at line 1 column 89"},
      {read<OmCurrent>(R"({"temperature_2m":1,"relative_humidity_2m":81,"apparent_temperature":1,"weather_code":256,"wind_speed_10m":1,"cloud_cover":1,"precipitation":1})"),
       "invalid value: integer `256`, expected u8 at line 1 column 89"},
      {read<FrankfurterResp>(R"({"base":"EUR","date":"d","rates":{"USD":1.08,"USD":1.09}})"), "ok"},
      {read<IpResp>(R"("1.2.3.4")"), "invalid type: string \"1.2.3.4\", expected struct IpResp at line 1 column 9"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Repeating a key is an error for a record's field, even with equal values, but not in the map
  // of rates, where the later entry wins: 1.09 replaces 1.08.
  EXPECT_EQ(from_json<FrankfurterResp>(R"({"base":"EUR","date":"d","rates":{"USD":1.08,"USD":1.09}})")->rates.at("USD"), 1.09);

  // Deep nesting: inside a skipped value it is passed over without a crash; inside a value that is read
  // (the chart's free-form error) the reader refuses it.
  const std::string nest = std::string(100000, '[') + std::string(100000, ']');
  // The field "x" is unknown to the record, so its 100000 levels are skipped; a skipper that
  // called itself for each level could exhaust the stack here.
  EXPECT_TRUE(from_json<IpResp>(R"({"ip":"1","x":)" + nest + "}"));
  auto r = from_json<YfChartRoot>(R"({"chart":{"error":)" + nest + "}}");
  // Stops the test if the read succeeds, since the next line needs an error to look at.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos) << r.error().message;
}

TEST(LiveDataRecords, SeriesReaders) {
  // Blanks before the opening bracket are allowed, so a series need not start at the first byte.
  EXPECT_EQ(dr::read_string_series(R"( ["2026-12-14","x"])").value(), (std::vector<std::string>{"2026-12-14", "x"}));
  // One null rejects the whole series; no shorter list is returned.
  EXPECT_FALSE(dr::read_string_series(R"(["a",null])"));
  EXPECT_EQ(dr::read_string_series(R"({"a":1})").error().message, "invalid type: map, expected a sequence at line 1 column 1");
  // 0 and 255 are the ends of the eight-bit range. The next three lines go just outside what is
  // accepted: 3.0 is refused for its form even though its value is whole, and -1 and 256 for their
  // size.
  EXPECT_EQ(dr::read_code_series("[0,255,3]").value(), (std::vector<std::uint8_t>{0, 255, 3}));
  EXPECT_FALSE(dr::read_code_series("[3.0]"));
  EXPECT_FALSE(dr::read_code_series("[-1]"));
  EXPECT_FALSE(dr::read_code_series("[256]"));
  // Whole numbers are accepted where a double is wanted, but a null is not.
  EXPECT_EQ(dr::read_f64_series("[1,2.5]").value(), (std::vector<double>{1, 2.5}));
  EXPECT_FALSE(dr::read_f64_series("[null]"));
  // Here a null is kept as an empty entry, so the later values stay at their own positions and
  // still match the days of the other series.
  EXPECT_EQ(dr::read_optional_int_series("[null,20,35]").value(),
            (std::vector<std::optional<std::uint32_t>>{std::nullopt, 20u, 35u}));
  EXPECT_FALSE(dr::read_optional_int_series("[1.5]"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold, and is refused instead
  // of wrapping round to 0.
  EXPECT_FALSE(dr::read_optional_int_series("[4294967296]"));
  // Object and array forms may be mixed within one list.
  EXPECT_EQ(dr::read_geo_hits(R"([{"name":"a","latitude":1,"longitude":2},["b","c",3,4]])")->size(), 2u);
  // The hit lacks its latitude, and that fails the entire list; the bad entry is not skipped.
  EXPECT_FALSE(dr::read_geo_hits(R"([{"name":"a","longitude":2}])"));
}

}  // namespace
}  // namespace zembra
