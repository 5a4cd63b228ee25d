// The fetching answers against loopback stand-ins: requests byte for byte, answers byte for byte, every
// failure line, the overall limits and abandonment.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "data_router/data_router.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "support/run_task.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::StubReply;
using test::StubServer;
namespace dr = data_router;

// The reply is picked for its edges: weather code 100 has no text of its own and reads "Unknown",
// the null rain chance becomes 0%, and several temperatures end in a 5 that one decimal has to
// round.
constexpr const char* kForecast = R"({"latitude":48.85,"current":{"temperature_2m":21.46,"relative_humidity_2m":81,
  "apparent_temperature":20.04,"weather_code":61,"wind_speed_10m":12.35,"cloud_cover":75,"precipitation":0.25},
  "daily":{"time":["2026-12-14","2026-12-15","2026-12-16"],"weather_code":[3,100,95],"temperature_2m_max":[22.15,18,-1.25],
  "temperature_2m_min":[12.5,9.05,-5],"precipitation_probability_max":[20,null,85]}})";

// Rounding works on the stored double, and exact ties go to the even digit: 12.35 and 22.15 are
// stored slightly low and give 12.3 and 22.1, 9.05 is stored slightly high and gives 9.1, while
// the true ties 0.25 and -1.25 give 0.2 and -1.2. Fahrenheit comes from the unrounded reading,
// 21.46 * 9 / 5 + 32 = 70.628, so 70.6; starting from 21.5 would give 70.7.
constexpr const char* kForecastAnswer =
    "**Weather in Paris, France** \u2014 Slight rain\n"
    "\U0001F321 21.5°C (70.6°F), feels like 20.0°C\n"
    "\U0001F4A7 Humidity: 81% | \U0001F4A8 Wind: 12.3 km/h | \u2601 Cloud: 75%\n"
    "\U0001F327 Precip: 0.2 mm\n"
    "\n**3-day forecast:**\n"
    "\u2022 2026-12-14 \u2014 Overcast | High 22.1°C / Low 12.5°C | Rain 20%\n"
    "\u2022 2026-12-15 \u2014 Unknown | High 18.0°C / Low 9.1°C | Rain 0%\n"
    "\u2022 2026-12-16 \u2014 Thunderstorm | High -1.2°C / Low -5.0°C | Rain 85%\n";

// One server for each upstream service, so a test can check or break one without touching the
// others. The servers record requests for the life of the object, which is why a second question
// in the same test looks at index 1.
struct Services {
  StubServer ip, geo, forecast, fx, chart;
  // Each request time-out of 1000 ms lies below both overall limits, so one stalled request ends
  // as a failed fetch before the overall limit can cut it off. A weather answer needs two requests
  // in turn, a location and then a forecast, and has the larger limit of 2000 ms.
  dr::Options options() {
    dr::Options o;
    o.ipinfo_url = ip.url();
    o.geocoding_url = geo.url();
    o.forecast_url = forecast.url();
    o.fx_url = fx.url();
    o.chart_url = chart.url();
    o.limit = 1500ms;
    o.weather_limit = 2000ms;
    o.request_timeout = 1000ms;
    o.forecast_timeout = 1000ms;
    return o;
  }
  // Builds fresh options for each question and blocks until the answer is there. An empty result
  // means either that the question is not live data or that the fetch failed; only the log tells
  // the two apart.
  std::optional<std::string> ask(const std::string& q) { return test::run_task(dr::answer_live_data(q, options())); }
};

// Keeps only the router's own warnings, matched by level and exact target, so that records from
// the servers or the HTTP client do not upset the tests that count them.
std::vector<std::string> warnings(const log::Capture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warn && r.target == "zembra_desktop::data_router") out.push_back(r.message);
  return out;
}

TEST(LiveData, WeatherForANamedPlace) {
  Services s;
  // The forecast request must use these coordinates cut to four decimals, 48.85341 becoming
  // 48.8534, and not the 48.85 that the forecast body repeats.
  s.geo.on("GET", "/v1/search", {.body = R"({"results":[{"id":1,"name":"Paris","latitude":48.85341,"longitude":2.3488,"country":"France"}]})"});
  s.forecast.on("GET", "/v1/forecast", {.body = kForecast});
  EXPECT_EQ(s.ask("Weather in Paris tomorrow?"), kForecastAnswer);
  // The word "tomorrow" and the question mark are gone from the place before it is looked up.
  EXPECT_EQ(s.geo.requests().at(0).query, "name=Paris&count=1&language=en&format=json");
  EXPECT_EQ(s.forecast.requests().at(0).query,
            "latitude=48.8534&longitude=2.3488&current=temperature_2m,relative_humidity_2m,apparent_temperature,"
            "weather_code,wind_speed_10m,cloud_cover,precipitation&daily=weather_code,temperature_2m_max,"
            "temperature_2m_min,precipitation_probability_max&timezone=auto&forecast_days=3");
  // A place with blanks and other letters is percent-encoded; a hit without country is labelled by name.
  s.geo.on("GET", "/v1/search", {.body = R"({"results":[{"name":"São Paulo","latitude":-23.5,"longitude":-46.625}]})"});
  // The daily block has empty series and no rain series at all. Both are accepted, and with no
  // days to list the answer ends after the precipitation line, without the forecast heading.
  s.forecast.on("GET", "/v1/forecast", {.body = R"({"current":{"temperature_2m":1,"relative_humidity_2m":2,"apparent_temperature":3,
    "weather_code":0,"wind_speed_10m":4,"cloud_cover":5,"precipitation":0},"daily":{"time":[],"weather_code":[],
    "temperature_2m_max":[],"temperature_2m_min":[]}})"});
  EXPECT_EQ(s.ask("weather in São Paulo"),
            "**Weather in São Paulo** \u2014 Clear sky\n\U0001F321 1.0°C (33.8°F), feels like 3.0°C\n"
            "\U0001F4A7 Humidity: 2% | \U0001F4A8 Wind: 4.0 km/h | \u2601 Cloud: 5%\n\U0001F327 Precip: 0.0 mm\n");
  // The letter ã is sent as its two UTF-8 bytes, C3 A3, and the blank as %20, not as a plus sign.
  EXPECT_EQ(s.geo.requests().at(1).query, "name=S%C3%A3o%20Paulo&count=1&language=en&format=json");
  // The 37 characters reach just past the second number, so the closing ampersand shows that
  // exactly four decimals are printed, padded with zeros where needed.
  EXPECT_EQ(s.forecast.requests().at(1).query.substr(0, 37), "latitude=-23.5000&longitude=-46.6250&");
}

TEST(LiveData, WeatherAtTheIpLocation) {
  Services s;
  // The blanks around both halves of "loc" must be trimmed before the numbers are read, or the
  // lookup would fail as the "north,2" case below does.
  s.ip.on("GET", "/json", {.body = R"({"ip":"203.0.113.9","city":"Lyon","loc":" 48.85 , 2.35 "})"});
  s.forecast.on("GET", "/v1/forecast", {.body = kForecast});
  auto a = s.ask("is it cold?");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("**Weather in Lyon** \u2014 Slight rain\n")) << *a;
  EXPECT_EQ(s.ip.requests().at(0).header("Accept"), "application/json");
  EXPECT_EQ(s.forecast.requests().at(0).query.substr(0, 35), "latitude=48.8500&longitude=2.3500&c");
  // Registering the same method and path again replaces the earlier reply. Without a city the
  // label falls back to "your location", while the coordinates alone are enough for the forecast.
  s.ip.on("GET", "/json", {.body = R"({"ip":"203.0.113.9","loc":"1,2"})"});
  a = s.ask("will it snow");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with("**Weather in your location**")) << *a;
}

TEST(LiveData, FailuresLogAndAnswerNothing) {
  struct Case {
    const char* question;
    std::function<void(Services&)> setup;
    std::string warning;  // a regular expression
  };
  // The cases cover missing data, unreadable data and transport failures. An error status alone
  // does not decide the message: the HTML body sent with the 500 for "usd rate" is still parsed
  // and fails at its first character. The oversized body is valid JSON behind 5 << 20 = 5242880
  // blanks, so only the cap of 4194304 bytes can reject it.
  const std::vector<Case> cases = {
      {"weather in Atlantis", [](Services& s) { s.geo.on("GET", "/v1/search", {.body = R"({"generationtime_ms":0.2})"}); },
       R"(\[data_router\] weather fetch failed: no such place: Atlantis)"},
      {"is it cold", [](Services& s) { s.ip.on("GET", "/json", {.body = R"({"ip":"1.2.3.4"})"}); },
       R"(\[data_router\] weather fetch failed: ipinfo returned no coordinates)"},
      {"is it cold", [](Services& s) { s.ip.on("GET", "/json", {.body = R"({"ip":"1.2.3.4","loc":"north,2"})"}); },
       R"(\[data_router\] weather fetch failed: invalid float literal)"},
      {"weather in Paris", [](Services& s) {
         // Geocoding has to succeed here, so that the warning can only come from the forecast
         // step.
         s.geo.on("GET", "/v1/search", {.body = R"({"results":[{"name":"P","latitude":1,"longitude":2}]})"});
         s.forecast.on("GET", "/v1/forecast", {.status = 502, .body = "<html>Bad gateway</html>", .content_type = "text/html"});
       }, R"(\[data_router\] weather fetch failed: .+)"},
      {"usd to gbp rate", [](Services& s) { s.fx.on("GET", "/latest", {.body = R"({"amount":1,"base":"USD","date":"2026-12-11","rates":{"EUR":0.9}})"}); },
       R"(\[data_router\] fx fetch failed: no rate for GBP)"},
      {"usd rate", [](Services& s) { s.fx.on("GET", "/latest", {.status = 500, .body = "<html></html>", .content_type = "text/html"}); },
       R"(\[data_router\] fx fetch failed: .+ at line 1 column 1)"},
      {"bitcoin price", [](Services& s) { s.chart.on("GET", "/v8/finance/chart/BTC-USD", {.status = 500, .body = "<html>oops</html>", .content_type = "text/html"}); },
       R"(\[data_router\] crypto fetch failed: error decoding response body: .+)"},
      {"tesla stock", [](Services& s) { s.chart.on("GET", "/v8/finance/chart/TSLA", {.body = R"({"chart":{"result":[{"meta":{"symbol":"TSLA","regularMarketPrice":null}}]}})"}); },
       R"(\[data_router\] stock/commodity fetch failed: no price for TSLA)"},
      {"what's my ip", [](Services& s) { s.ip.on("GET", "/json", {.body = R"({"ip":"1.2.3.4","org":null})"}); },
       R"(\[data_router\] ip fetch failed: invalid type: null, expected a string at line 1 column \d+)"},
      {"what's my ip", [](Services& s) { s.ip.on("GET", "/json", {.body = std::string(5 << 20, ' ') + "{}"}); },
       R"(\[data_router\] ip fetch failed: response too large: more than 4194304 bytes)"},
      {"what's my ip", [](Services& s) { s.ip.stop(); }, R"(\[data_router\] ip fetch failed: (connection refused|cannot connect).*)"},
  };
  for (const auto& c : cases) {
    Services s;
    c.setup(s);
    // The capture starts after the setup, so the records counted below come from the question
    // alone.
    log::Capture logs;
    EXPECT_EQ(s.ask(c.question), std::nullopt) << c.question;
    auto w = warnings(logs);
    // This must stop the test when it fails, because the next line reads w[0].
    ASSERT_EQ(w.size(), 1u) << c.question;
    // regex_match demands that the whole message fits the pattern, so extra text before or after
    // it fails the case.
    EXPECT_TRUE(std::regex_match(w[0], std::regex(c.warning))) << c.question << ": " << w[0];
  }
}

TEST(LiveData, OverallLimitDropsTheRequest) {
  Services s;
  // The reply comes after 3 s, later than the 200 ms limit but earlier than the 5 s request
  // time-out set below, so only the overall limit can end the first question.
  s.fx.on("GET", "/latest", {.body = R"({"base":"USD","date":"d","rates":{"EUR":1}})", .delay = 3s});
  auto o = s.options();
  o.limit = 200ms;
  o.request_timeout = 5s;
  log::Capture logs;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::run_task(dr::answer_live_data("usd rate", o)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(warnings(logs), std::vector<std::string>{"[data_router] fx fetch timed out"});
  // The request winds down on its own thread, so the count may reach zero a little after the
  // answer. The loop waits at most 40 * 10 ms = 400 ms, well before the delayed reply is due, so a
  // request that merely ran to its end would not pass.
  for (int i = 0; i < 40 && platform::own_thread::in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform::own_thread::in_flight(), 0) << "the request was dropped";

  // A request's own time-out is a failure with the client's message.
  o.limit = 5s;
  // The two times swap roles: the request gives up at 200 ms, far inside the 5 s limit. The
  // warning then says "fetch failed" with a reason instead of "fetch timed out".
  o.request_timeout = 200ms;
  logs.clear();
  EXPECT_EQ(test::run_task(dr::answer_live_data("usd rate", o)), std::nullopt);
  auto w = warnings(logs);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("[data_router] fx fetch failed: timed out")) << w[0];

  // Abandoned by its caller (the chat turn's own limit): nothing logged, the request dropped.
  o.request_timeout = 5s;
  logs.clear();
  // Only the 150 ms wait can end this run, since both time-outs stand at 5 s and the reply needs 3
  // s.
  EXPECT_FALSE(test::run_task_for(dr::answer_live_data("usd rate", o), 150ms).has_value());
  for (int i = 0; i < 40 && platform::own_thread::in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform::own_thread::in_flight(), 0);
}

TEST(LiveData, RatesQuotesAndIp) {
  Services s;
  // The rate is printed with four decimals, and the date is taken from the reply, not from the
  // clock.
  s.fx.on("GET", "/latest", {.body = R"({"amount":1.0,"base":"USD","date":"2026-12-11","rates":{"EUR":0.92235}})"});
  EXPECT_EQ(s.ask("usd to eur exchange rate"), "1 USD = 0.9224 EUR (ECB rate, 2026-12-11)");
  EXPECT_EQ(s.fx.requests().at(0).query, "from=USD&to=EUR");

  // The word "gold" selects the symbol, which travels in the path, so the query stays empty. The
  // negative change picks the downward triangle and keeps its sign.
  s.chart.on("GET", "/v8/finance/chart/GC=F",
             {.body = R"({"chart":{"result":[{"meta":{"symbol":"GC=F","regularMarketPrice":2345.678,"currency":"USD","exchangeName":"CMX","regularMarketChangePercent":-0.4512}}],"error":null}})"});
  EXPECT_EQ(s.ask("what's the price of gold"), "Gold is currently 2345.68 USD per troy oz \u25BC -0.45% today.");
  auto q = s.chart.requests().at(0);
  EXPECT_EQ(q.query, "");
  EXPECT_EQ(q.header("User-Agent"), "Mozilla/5.0");

  // A missing city leaves an empty text but keeps its comma, hence the "Location: ," in the
  // answer.
  s.ip.on("GET", "/json", {.body = R"({"ip":"203.0.113.9","region":"Île-de-France","country":"FR","org":"AS1 Example"})"});
  EXPECT_EQ(s.ask("what's my ip"), "Your public IP address is **203.0.113.9**. Location: , Île-de-France, FR. ISP/Org: AS1 Example.");
  // The same record may arrive as an array: one element fills the address, and the remaining
  // fields stay empty.
  s.ip.on("GET", "/json", {.body = R"(["198.51.100.1"])"});
  EXPECT_EQ(s.ask("show my ip address"), "Your public IP address is **198.51.100.1**. Location: , , . ISP/Org: .");
}

}  // namespace
}  // namespace zembra
