// The live-data router without the network: the order of the tests, time and date, units, the phrase
// test, the money and weather tables, number printing.
#include <gtest/gtest.h>

#include "data_router/data_router.h"
#include "data_router/text_support.h"
#include "platform/log.h"
#include "support/run_task.h"

namespace zembra {
namespace {

namespace dr = data_router;
namespace Q = data_router::LiveDataQuery;

// The classification as one comparable text.
std::string kind(std::string_view question) {
  // Only the classification runs here, so nothing is fetched. An empty result is a question that
  // no test claimed.
  auto q = dr::classify(question);
  if (!q) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The chain has no final else, so each alternative of the variant needs a branch of its
        // own. A new one without a branch would let the lambda run off its end without returning a
        // text.
        if constexpr (std::is_same_v<T, Q::DateTime>) return std::string("datetime ") + (v.time ? "T" : "") + (v.date ? "D" : "");
        // Unit conversions go through to their finished answer, so the table below checks the
        // arithmetic and the printing as well as the choice.
        if constexpr (std::is_same_v<T, Q::UnitConversion>) return "units " + dr::conversion_answer(v);
        if constexpr (std::is_same_v<T, Q::PublicIp>) return "ip";
        if constexpr (std::is_same_v<T, Q::CryptoPrice>) return "crypto " + v.symbol;
        if constexpr (std::is_same_v<T, Q::MarketPrice>) return "market " + v.symbol;
        if constexpr (std::is_same_v<T, Q::ExchangeRate>) return "fx " + v.from + " " + v.to;
        if constexpr (std::is_same_v<T, Q::Weather>) return "weather [" + v.place + "]";
      },
      *q);
}

TEST(Router, OrderAndKinds) {
  // The first test that matches wins: the bitcoin update question counts as time because time
  // comes before prices. Units need a number and two known units, so "convert 100 euros to
  // dollars" passes on to exchange rates and "convert 30 celsius" to weather. A lone currency is
  // paired with USD, as "yen rate" shows, and USD itself with EUR. In units the source number is
  // printed without padding and the result with four decimals: 12 inches * 2.54 = 30.4800 cm.
  const std::pair<const char*, const char*> cases[] = {
      // time and date
      {"What time is it in Tokyo?", "datetime T"},
      {"what day is it", "datetime D"},
      {"what time and what date", "datetime TD"},
      {"what year", "datetime D"},
      {"what time is the bitcoin price update", "datetime T"},
      {"WHAT TIME IS IT", "datetime T"},
      // units
      {"convert 1,000 kg to lbs", "units 1000 kg = 2204.6200 lbs"},
      {"convert 12 inches to cm", "units 12 inches = 30.4800 cm"},
      {"what is 5 kg in lbs", "units 5 kg = 11.0231 lbs"},
      {"convert 5 cm in inches", "units 5 cm = 1.9685 inches"},
      {"convert 5 kg of flour to lbs", "units 5 kg = 11.0231 lbs"},
      {"convert 10 kilometers to miles", "units 10 km = 6.2137 miles"},
      {"convert 2 litres to gallons", "units 2 L = 0.5283 gallons"},
      {"convert 2.5 ft to m", "units 2.5 ft = 0.7620 m"},
      {"convert 1e21 g to oz", "units 1000000000000000000000 g = 35274000000000000000.0000 oz"},
      {"convert -3 oz to g", "units -3 oz = -85.0485 g"},
      {"convert inf kg to lbs", "units inf kg = inf lbs"},
      {"convert nan kg to lbs", "units NaN kg = NaN lbs"},
      {"what is 30 celsius in fahrenheit", "units 30 °C = 86.0000 °F"},
      {"convert 100 fahrenheit to celsius", "units 100 °F = 37.7778 °C"},
      {"convert 30 celsius", "weather []"},  // no conversion; "celsius" is a weather word
      {"convert 5 cm to in", "none"},
      {"how many km in 3 miles", "none"},
      {"convert 5 kg", "none"},
      // public IP
      {"what's my ip", "ip"},
      {"Show my IP-address please", "ip"},
      {"ip address of the server?", "none"},
      {"what is on my ipad", "none"},
      // prices
      {"bitcoin price", "crypto BTC-USD"},
      {"how much is eth worth", "crypto ETH-USD"},
      {"binance coin price", "crypto BNB-USD"},
      {"what's the price of gold", "market GC=F"},
      {"coinbase stock", "market COIN"},
      {"openai share price", "market MSFT"},
      {"price of arm", "market ARM"},
      {"alarm price", "none"},
      {"s&p500 price", "market SPY"},
      {"S&P 500 quote", "market SPY"},
      // exchange rates
      {"convert 100 euros to dollars", "fx EUR USD"},
      {"euro to dollar rate", "fx USD EUR"},
      {"canadian dollar to euro rate", "fx USD EUR"},
      {"yen rate", "fx JPY USD"},
      {"usd rate", "fx USD EUR"},
      {"exchange rate", "none"},
      {"dollar exchange rate", "fx USD EUR"},
      {"how much is the dollar worth", "none"},
      {"usd to eur exchange rate", "fx USD EUR"},
      // weather
      {"Weather in Paris tomorrow?", "weather [Paris]"},
      {"what's the weather in new york this weekend", "weather [new york]"},
      {"Berlin weather", "weather [Berlin]"},
      {"What is the Berlin weather", "weather [Berlin]"},
      {"is it cold?", "weather []"},
      {"will it snow", "weather []"},
      {"NY weather", "weather []"},
      {"weather in Snowdonia", "weather [S donia]"},
      {"weather in London's", "weather [London]"},
      {"forecast for Rome, Italy", "weather [Rome]"},
      // nothing
      {"tell me a joke", "none"},
      {"", "none"},
  };
  // Classifying must be silent; the check after the loop covers all the questions at once.
  log::Capture logs;
  for (const auto& [q, k] : cases) EXPECT_EQ(kind(q), k) << q;
  EXPECT_TRUE(logs.records().empty());
}

TEST(Router, NotLiveDataGivesNothingAtOnce) {
  log::Capture logs;
  dr::Options o;  // no base URLs: any request would fail loudly
  // An empty answer alone would also fit a failed fetch, which leaves a warning. The empty log
  // shows that no fetch was tried.
  EXPECT_EQ(test::run_task(dr::answer_live_data("summarise my notes", o)), std::nullopt);
  EXPECT_TRUE(logs.records().empty());
}

TEST(DateTime, Answers) {
  struct Case {
    // Seconds since the Unix epoch; the offset below is in seconds too, positive to the east of
    // Greenwich.
    std::int64_t utc;
    long offset;
    Q::DateTime parts;
    const char* answer;
  };
  // 1797235500 is 29100 s past midnight UTC, 08:05, so an offset of 3600 gives 09:05 and -12600
  // gives 04:35. An offset that is not a whole minute prints its seconds: 19815 is 5 h 30 min 15
  // s. Local times before the epoch are held at its start, and this happens after the offset is
  // added, or -100 with -3600 would show 23:00 of the day before. The last two rows sit at 23:59
  // on March 1 2100, where 60 s of offset is enough to change the date.
  const Case cases[] = {
      {1797235500, 3600, {true, true}, "Today is Monday, December 14 2026, and it is **09:05** (UTC+01:00)."},
      {1797206400, 0, {true, false}, "It is **00:00** (UTC+00:00)."},
      {1797235500, -12600, {true, false}, "It is **04:35** (UTC-03:30)."},
      {1797235500, 19815, {true, false}, "It is **13:35** (UTC+05:30:15)."},
      {-100, 0, {true, true}, "Today is Thursday, January 1 1970, and it is **00:00** (UTC+00:00)."},
      {-100, -3600, {true, true}, "Today is Thursday, January 1 1970, and it is **00:00** (UTC-01:00)."},
      {951825600, 0, {false, true}, "Today is Tuesday, February 29 2000."},
      {4107628740, 60, {false, true}, "Today is Tuesday, March 2 2100."},
      {4107628740, 0, {false, true}, "Today is Monday, March 1 2100."},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::date_time_answer(c.parts, c.utc, c.offset), c.answer) << c.utc;

  // Through the router, from the clock seam and the injected offset.
  platform::ManualClock clock(platform::Clock::SystemTime{std::chrono::seconds(1797235500)});
  dr::Options o;
  // The options keep a bare pointer, so the clock must outlive the run; run_task returns before
  // the clock goes out of scope.
  o.clock = &clock;
  // The offset is asked for with a time, so a real source can follow summer time. This one ignores
  // it and returns -12600 s, which is -03:30.
  o.utc_offset = [](platform::Clock::SystemTime) { return -12600L; };
  EXPECT_EQ(test::run_task(dr::answer_live_data("what time is it?", o)), "It is **04:35** (UTC-03:30).");
}

TEST(Units, LastNumberBefore) {
  // Position 25 lies just after "to", so the 5 at position 26 is out of reach and 100 is the
  // nearest number to the left.
  EXPECT_EQ(dr::last_number_before("convert 100 fahrenheit to 5 celsius", 25), 100.0);
  EXPECT_EQ(dr::last_number_before("a 1,000 b 2 c", 13), 2.0);
  // The end is exclusive: the 2 stands at position 10 itself and is not seen, which leaves 1,000,
  // read as one number despite its comma.
  EXPECT_EQ(dr::last_number_before("a 1,000 b 2 c", 10), 1000.0);
  EXPECT_EQ(dr::last_number_before("no numbers", 10), std::nullopt);
}

TEST(Numbers, ReadingAndPrinting) {
  namespace t = dr::text;
  // 0.125 and 0.375 are exact in binary and therefore real ties. They go to the even digit, down
  // to 0.12 and up to 0.38.
  EXPECT_EQ(t::print_fixed(0.125, 2), "0.12");
  EXPECT_EQ(t::print_fixed(0.375, 2), "0.38");
  EXPECT_EQ(t::print_fixed(21.46, 1), "21.5");
  EXPECT_EQ(t::print_fixed(21.46 * 9 / 5 + 32, 1), "70.6");
  EXPECT_EQ(t::print_fixed(1234.5, 2), "1234.50");
  // Large values are written out in full, never with an exponent; the same holds for print_number
  // with 1e21 below.
  EXPECT_EQ(t::print_fixed(1e7, 0), "10000000");
  EXPECT_EQ(t::print_fixed(std::nan(""), 1), "NaN");
  EXPECT_EQ(t::print_number(1e21), "1000000000000000000000");
  // The shortest digits that stand for the value are printed, not the long expansion of the stored
  // double.
  EXPECT_EQ(t::print_number(0.1), "0.1");
  EXPECT_EQ(t::print_number(-2.5), "-2.5");
  // The whole text must be a number: a blank at either end, a hexadecimal prefix or an unfinished
  // exponent makes the read fail. A value beyond the range of a double is not a failure and
  // becomes infinity.
  const std::pair<const char*, std::optional<double>> reads[] = {
      {"5", 5.0},      {"+5", 5.0},  {"-1.5e3", -1500.0}, {".5", 0.5}, {"5.", 5.0}, {"1e400", INFINITY},
      {"Infinity", INFINITY}, {" 5", std::nullopt}, {"5 ", std::nullopt}, {"0x10", std::nullopt},
      {"e5", std::nullopt}, {".", std::nullopt}, {"1e", std::nullopt}, {"", std::nullopt}, {"nan(1)", std::nullopt},
  };
  for (const auto& [text, v] : reads) EXPECT_EQ(t::read_number(text), v) << text;
  // NaN is kept out of the table because it never compares equal, not even to itself.
  EXPECT_TRUE(std::isnan(*t::read_number("NaN")));
}

TEST(Phrase, WholeWordRuns) {
  struct Case {
    const char* text;
    const char* phrase;
    bool match;
  };
  // Text and phrase are both split into words, and the phrase must appear as a run of whole words.
  // Punctuation only separates: "s&p 500" becomes s, p, 500 and so matches "s p 500", and "it's"
  // holds the word "s". Blanks around a phrase therefore change nothing, and a phrase without any
  // word matches nothing.
  const Case cases[] = {
      {"what's the market-cap of apple", "market cap", true},
      {"marketcap", "market cap", false},
      {"the s&p 500 today", "s&p 500", true},
      {"s p 500", "s&p 500", true},
      {"price of arm", " arm ", true},
      {"alarm", " arm ", false},
      {"euro", "eur", false},
      {"eur", "euro", false},
      {"my ip-address", "ip address", true},
      {"my ipad", "my ip", false},
      {"MY IP", "my ip", true},
      {"über price", "ÜBER", false},  // only ASCII letters fold
      {"東京の天気", "天気", false},      // other scripts join into one word
      {"東京 天気", "天気", true},
      {"it's", "s", true},
      {"x", "", false},
      {"x", " -- ", false},
      {"café", "caf", false},
      {"2nd", "2nd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(dr::contains_phrase(c.text, c.phrase), c.match) << c.text << " / " << c.phrase;
}

TEST(Weather, CodesAndCity) {
  EXPECT_EQ(dr::weather_code_text(0), "Clear sky");
  EXPECT_EQ(dr::weather_code_text(48), "Fog");
  EXPECT_EQ(dr::weather_code_text(99), "Thunderstorm with hail");
  // 99 is the last code with a text here; a code outside the table gives a fixed word instead of
  // an error.
  EXPECT_EQ(dr::weather_code_text(100), "Unknown");
  EXPECT_EQ(dr::clean_city("  Paris's "), "Paris");
  // Several trailing time words are removed, not just the last one.
  EXPECT_EQ(dr::clean_city("Tokyo tonight right now"), "Tokyo");
  EXPECT_EQ(dr::clean_city("Snow"), "S");
}

TEST(Quote, AnswerAndErrors) {
  // value() throws if the body cannot be read, so a malformed case stops here and is not mistaken
  // for an error from quote_answer.
  auto read = [](std::string body) { return records::from_json<records::YfChartRoot>(body).value(); };
  struct Case {
    const char* body;
    const char* result;
  };
  // An error in the reply outranks a usable price, as "boom" shows, and is printed as JSON with
  // its keys in sorted order. A null, empty or absent result all count as no data. Only the first
  // result is used, so "Y" is ignored. A missing currency reads as USD, and a missing change as
  // +0.00 with the upward triangle.
  const Case cases[] = {
      {R"({"chart":{"result":null,"error":{"description":"No data","code":"Not Found"}}})",
       R"(Yahoo Finance error: {"code":"Not Found","description":"No data"})"},
      {R"({"chart":{"result":[{"meta":{"symbol":"X","regularMarketPrice":1}}],"error":"boom"}})", R"(Yahoo Finance error: "boom")"},
      {R"({"chart":{"result":[],"error":null}})", "no data for REQ"},
      {R"({"chart":{}})", "no data for REQ"},
      {R"({"chart":{"result":[{"meta":{"symbol":"OTHER","regularMarketPrice":null}}]}})", "no price for REQ"},
      {R"({"chart":{"result":[{"meta":{"symbol":"GC=F","regularMarketPrice":2345.678,"currency":"USD","regularMarketChangePercent":-0.4512}},{"meta":{"symbol":"Y","regularMarketPrice":1}}]}})",
       "Gold is currently 2345.68 USD per troy oz \u25BC -0.45% today."},
      {R"({"chart":{"result":[{"meta":{"symbol":"XYZ","regularMarketPrice":10}}]}})",
       "XYZ is currently 10.00 USD \u25B2 +0.00% today."},
      {R"({"chart":{"result":[{"meta":{"symbol":"SAP","regularMarketPrice":1234.5,"currency":"EUR","regularMarketChangePercent":-1.5}}]}})",
       "SAP is currently 1234.50 EUR \u25BC -1.50% today."},
      {R"({"chart":{"result":[{"meta":{"symbol":"SPY","regularMarketPrice":500.004,"regularMarketChangePercent":0.125}}]}})",
       "S&P 500 ETF (SPY) is currently 500.00 USD \u25B2 +0.12% today."},
  };
  for (const auto& c : cases) {
    // "REQ" is the symbol that was asked for. It appears only in failures, even when the reply
    // names another symbol; a successful answer takes its name from the reply.
    auto r = dr::quote_answer(read(c.body), "REQ");
    EXPECT_EQ(r ? *r : r.error().message, c.result) << c.body;
  }
}

}  // namespace
}  // namespace zembra
