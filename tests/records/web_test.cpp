// Web search and live-data replies: which members are required, defaulted or nullable, numeric widths,
// and the hit list the program writes and reads back.
#include <gtest/gtest.h>

#include "records/web.h"

namespace zembra {
namespace {

using namespace records;

// Gives "(ok)" for a successful read, so a test that expects an error fails with a readable
// difference instead of asking a success for its error.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().message; }

TEST(SearchHits, WrittenAndReadBack) {
  std::vector<SearchResult> hits = {{"A", "https://a", "x"}, {"B \"q\"", "https://b", ""}, {"C", "u", "s"}};
  const std::string text = to_json(hits);
  // The quotes inside the title must be escaped on writing and restored on reading, which the
  // second hit checks in both directions.
  EXPECT_EQ(text, R"([{"title":"A","url":"https://a","snippet":"x"},{"title":"B \"q\"","url":"https://b","snippet":""},)"
                  R"({"title":"C","url":"u","snippet":"s"}])");
  EXPECT_EQ(to_json(std::vector<SearchResult>{}), "[]");
  auto back = from_json<std::vector<R>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(1).title, "B \"q\"");
  // One incomplete hit fails the whole list. Column 62 is the closing brace of the second hit: a
  // missing member is known only once its object ends.
  EXPECT_EQ(err(from_json<std::vector<R>>(R"([{"title":"A","url":"u","snippet":"s"},{"title":"B","url":"u"}])")),
            "missing field `snippet` at line 1 column 62");
}

TEST(ProviderReplies, AcceptedAndRefusedShapes) {
  // Each row holds a finished read, reduced to success or error, so replies of different types fit
  // in one table.
  struct Case {
    const char* what;
    Result<void> read;
    std::string error;  // "" = reads
  };
  // Drops the value that was read and passes on the error alone.
  auto r = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  // A member with a default and a nullable member differ on null. "web" may be missing or null,
  // but searx "content" and geo "results" may only be missing, and an explicit null is a type
  // error. Such an error is placed at the last letter of the null: in {"results":null} the word
  // fills columns 12 to 15, hence column 15. Missing members are reported at the closing brace of
  // the object that lacks them, as in {"web":{}}, where the inner brace is column 9.
  const Case cases[] = {
      {"brave without web", r(from_json<BraveResponse>(R"({"query":{}})")), ""},
      {"brave web null", r(from_json<BraveResponse>(R"({"web":null})")), ""},
      {"brave web without results", r(from_json<BraveResponse>(R"({"web":{}})")), "missing field `results` at line 1 column 9"},
      {"brave hit without description",
       r(from_json<BraveResponse>(R"({"web":{"results":[{"title":"t","url":"u"}]}})")),
       "missing field `description` at line 1 column 42"},
      {"searx content missing", r(from_json<SearxResponse>(R"({"results":[{"title":"t","url":"u"}]})")), ""},
      {"searx content null", r(from_json<SearxResponse>(R"({"results":[{"title":"t","url":"u","content":null}]})")),
       "invalid type: null, expected a string at line 1 column 49"},
      {"ip only", r(from_json<IpResp>(R"({"ip":"1.2.3.4"})")), ""},
      {"ip missing", r(from_json<IpResp>(R"({"city":"x"})")), "missing field `ip` at line 1 column 12"},
      {"geo without results", r(from_json<GeoResp>(R"({"generationtime_ms":0.5})")), ""},
      {"geo results null", r(from_json<GeoResp>(R"({"results":null})")),
       "invalid type: null, expected a sequence at line 1 column 15"},
      {"geo hit integer latitude", r(from_json<GeoResp>(R"({"results":[{"name":"n","latitude":1,"longitude":2.5}]})")), ""},
      {"geo hit without latitude", r(from_json<GeoResp>(R"({"results":[{"name":"n","longitude":2.5}]})")),
       "missing field `latitude` at line 1 column 40"},
      {"quote without change percent", r(from_json<YfChartRoot>(R"({"chart":{"result":[{"meta":{"symbol":"X"}}],"error":null}})")), ""},
      {"quote result null", r(from_json<YfChartRoot>(R"({"chart":{"result":null,"error":{"code":"Not Found"}}})")), ""},
      {"quote without chart", r(from_json<YfChartRoot>("{}")), "missing field `chart` at line 1 column 2"},
  };
  // The text after << is evaluated only when the check fails, so error() is not called on a
  // successful read.
  for (const auto& c : cases) {
    if (c.error.empty()) EXPECT_TRUE(c.read) << c.what << ": " << c.read.error().message;
    else EXPECT_EQ(c.read ? std::string("(ok)") : c.read.error().message, c.error) << c.what;
  }
}

TEST(ProviderReplies, DefaultsAndValues) {
  // value() throws if the read failed, which ends the test before a missing reply could be used.
  auto ip = from_json<IpResp>(R"({"ip":"1.2.3.4"})").value();
  // Only ip was given; the other five members are empty strings.
  EXPECT_EQ(ip, (IpResp{"1.2.3.4", "", "", "", "", ""}));
  auto geo = from_json<GeoResp>(R"({"results":[{"name":"Oslo","latitude":59.9,"longitude":10.7}]})").value();
  EXPECT_EQ(geo.results.at(0).country, "");
  EXPECT_EQ(from_json<GeoResp>("{}").value().results.size(), 0u);
  auto searx = from_json<SearxResponse>(R"({"results":[{"title":"t","url":"u"}]})").value();
  EXPECT_EQ(searx.results.at(0).content, "");

  // Three kinds of absence in one quote: the change percent is missing and defaults to 0.0, the
  // price is missing and stays empty, and the currency is null and stays empty as well.
  auto q = from_json<YfChartRoot>(R"({"chart":{"result":[{"meta":{"symbol":"X","currency":null}}]}})").value();
  const YfMeta& m = q.chart.result->at(0).meta;
  EXPECT_EQ(m.regularMarketChangePercent, 0.0);
  EXPECT_EQ(m.regularMarketPrice, std::nullopt);
  EXPECT_EQ(m.currency, std::nullopt);
  EXPECT_EQ(q.chart.error, std::nullopt);
  // The error object is kept as JSON, so its members are looked up by name.
  auto none = from_json<YfChartRoot>(R"({"chart":{"result":null,"error":{"code":"N"}}})").value();
  EXPECT_EQ(none.chart.result, std::nullopt);
  EXPECT_EQ((*none.chart.error)["code"], "N");
}

TEST(Forecast, WidthsOfCodesAndCounts) {
  // Shared by all forecasts below, so that only the daily part decides whether a read succeeds.
  // Its whole numbers, such as 1 for temperature_2m, are accepted beside fractions.
  const std::string current =
      R"("current":{"temperature_2m":1,"relative_humidity_2m":80,"apparent_temperature":-2.5,"weather_code":3,)"
      R"("wind_speed_10m":4.1,"cloud_cover":100,"precipitation":0})";
  // 255 is the largest code that fits in 8 bits. The null among the probabilities becomes an empty
  // entry, so the list stays in step with the days.
  auto ok = from_json<OmResp>("{" + current +
                              R"(,"daily":{"time":["2026-01-01","2026-01-02"],"weather_code":[3,255],)"
                              R"("temperature_2m_max":[1.5,2],"temperature_2m_min":[-1,0],)"
                              R"("precipitation_probability_max":[10,null]}})");
  ASSERT_TRUE(ok) << err(ok);
  EXPECT_EQ(ok->daily.precipitation_probability_max,
            (std::vector<std::optional<std::uint32_t>>{10u, std::nullopt}));
  EXPECT_EQ(ok->daily.weather_code, (std::vector<std::uint8_t>{3, 255}));
  // The probability list may be missing altogether and is then empty.
  auto no_prob = from_json<OmResp>("{" + current +
                                   R"(,"daily":{"time":[],"weather_code":[],"temperature_2m_max":[],"temperature_2m_min":[]}})");
  ASSERT_TRUE(no_prob) << err(no_prob);
  EXPECT_TRUE(no_prob->daily.precipitation_probability_max.empty());

  // 300 exceeds 8 bits, 2.5 is no integer, -1 is negative, and null is refused here although the
  // probability list accepts it. Nothing is rounded or cut to fit: one bad element fails the whole
  // reply.
  for (const char* bad_code : {"300", "2.5", "-1", "null"}) {
    auto r = from_json<OmResp>("{" + current + R"(,"daily":{"time":["d"],"weather_code":[)" + bad_code +
                               R"(],"temperature_2m_max":[1],"temperature_2m_min":[1]}})");
    EXPECT_FALSE(r) << bad_code;
  }
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold.
  for (const char* bad_count : {"-1", "4294967296", "1.5"}) {
    auto r = from_json<OmResp>("{" + current + R"(,"daily":{"time":[],"weather_code":[],"temperature_2m_max":[],)"
                               R"("temperature_2m_min":[],"precipitation_probability_max":[)" + bad_count + "]}}");
    EXPECT_FALSE(r) << bad_count;
  }
}

TEST(ExchangeRates, RatesAreAMapWhoseLaterDuplicateWins) {
  // USD comes twice, so four entries give three rates and the second value, 1.2, replaces 1.1. The
  // integer 160 is read as a floating-point rate.
  auto r = from_json<FrankfurterResp>(R"({"amount":1.0,"base":"EUR","date":"2026-01-02","rates":{"USD":1.1,"GBP":0.85,"USD":1.2,"JPY":160}})");
  ASSERT_TRUE(r) << err(r);
  EXPECT_EQ(r->rates.size(), 3u);
  EXPECT_DOUBLE_EQ(r->rates.at("USD"), 1.2);
  EXPECT_DOUBLE_EQ(r->rates.at("JPY"), 160.0);
  // A wrong type is reported where the value begins: column 34 is the opening bracket of the
  // array.
  EXPECT_EQ(err(from_json<FrankfurterResp>(R"({"base":"EUR","date":"d","rates":[1]})")),
            "invalid type: sequence, expected a map at line 1 column 34");
  // A number written as a string is not converted.
  EXPECT_FALSE(from_json<FrankfurterResp>(R"({"base":"EUR","date":"d","rates":{"USD":"1.1"}})"));
  EXPECT_EQ(err(from_json<FrankfurterResp>(R"({"base":"EUR","date":"d"})")), "missing field `rates` at line 1 column 25");
}

}  // namespace
}  // namespace zembra
