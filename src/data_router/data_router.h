#pragma once
// The live-data router: questions that a clock, a fixed table or a public JSON service answers at once
// (time and date, unit conversion, public IP, crypto/share/commodity prices, exchange rates, weather).
//
//   std::optional<std::string> answer = co_await data_router::answer_live_data("usd to eur exchange rate");
//
// It never fails: a question that is not live data gives nothing without a request or a log line; a
// failed or slow fetch gives nothing after a warning ("[data_router] ..."). Every request runs on a
// thread of its own and is dropped when the caller stops waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "platform/clock.h"
#include "records/web.h"
#include "util/result.h"

namespace zembra::data_router {

// Where the services are and how long the fetches may take (production values by default).
struct Options {
  std::string ipinfo_url;     // base URLs, scheme and host
  std::string geocoding_url;
  std::string forecast_url;
  std::string fx_url;
  std::string chart_url;
  std::chrono::milliseconds limit{5'000};          // overall limit of the IP, price and rate fetches
  std::chrono::milliseconds weather_limit{10'000};  // overall limit of the weather fetch
  std::chrono::milliseconds request_timeout{4'000};
  std::chrono::milliseconds forecast_timeout{5'000};
  platform::Clock* clock = nullptr;                 // nullptr: the real clock
  // The local zone's current UTC offset in seconds, east positive; empty: localtime_r's tm_gmtoff.
  std::function<long(platform::Clock::SystemTime)> utc_offset;

  static Options from_environment();  // ZEMBRA_IPINFO_URL, ZEMBRA_GEOCODING_URL, ...
};

// The HTTP client of one call: the options its requests go by.
struct HttpClient {
  Options options;
};

asio::awaitable<std::optional<std::string>> answer_live_data(std::string question);
asio::awaitable<std::optional<std::string>> answer_live_data(std::string question, Options options);

// The classified question.
namespace LiveDataQuery {
struct DateTime {
  bool time = false;
  bool date = false;
};
struct UnitConversion {
  double value = 0;
  std::string from_label;
  double result = 0;
  std::string to_label;
};
struct PublicIp {};
struct CryptoPrice {
  std::string symbol;
};
struct MarketPrice {
  std::string symbol;
};
struct ExchangeRate {
  std::string from, to;
};
struct Weather {
  std::string place;
};
}  // namespace LiveDataQuery
using Query = std::variant<LiveDataQuery::DateTime, LiveDataQuery::UnitConversion, LiveDataQuery::PublicIp,
                           LiveDataQuery::CryptoPrice, LiveDataQuery::MarketPrice, LiveDataQuery::ExchangeRate,
                           LiveDataQuery::Weather>;

// The tests in their order; nothing when no test matches.
std::optional<Query> classify(std::string_view question);

// The answers that need no network.
std::string date_time_answer(const LiveDataQuery::DateTime& parts, std::int64_t utc_seconds, long utc_offset_seconds);
std::string conversion_answer(const LiveDataQuery::UnitConversion& c);
std::optional<LiveDataQuery::UnitConversion> find_conversion(std::string_view lower_question);
std::optional<double> last_number_before(std::string_view text, std::size_t end);

// Keyword tests (each lower-cases the question itself).
bool contains_phrase(std::string_view text, std::string_view phrase);
std::optional<std::string> find_crypto_symbol(std::string_view question);
std::optional<std::string> find_market_symbol(std::string_view question);
std::optional<std::pair<std::string, std::string>> is_fx_query(std::string_view question);
std::optional<std::string> is_weather_query(std::string_view question);
std::string clean_city(std::string_view text);
std::string weather_code_text(std::uint8_t code);
std::optional<std::string> commodity_display_name(std::string_view symbol);
std::string commodity_unit(std::string_view symbol);

// The fetching answers (no log; the router logs their errors). Each request is abandoned with its caller.
asio::awaitable<Result<std::string>> fetch_public_ip(const HttpClient& client);
asio::awaitable<Result<std::string>> fetch_weather(const HttpClient& client, std::string place);
asio::awaitable<Result<std::string>> fetch_exchange_rate(const HttpClient& client, std::string from, std::string to);
asio::awaitable<Result<std::string>> fetch_quote(const HttpClient& client, std::string symbol);

// The answer texts of the replies.
std::string ip_answer(const records::IpResp& ip);
std::string weather_answer(const std::string& label, const records::OmResp& forecast);
Result<std::string> quote_answer(const records::YfChartRoot& reply, std::string_view requested_symbol);

// The list readers of the forecast and geocoding replies (the records layer's list reading).
Result<std::vector<std::string>> read_string_series(std::string_view json);
Result<std::vector<std::uint8_t>> read_code_series(std::string_view json);
Result<std::vector<double>> read_f64_series(std::string_view json);
Result<std::vector<std::optional<std::uint32_t>>> read_optional_int_series(std::string_view json);
Result<std::vector<records::GeoHit>> read_geo_hits(std::string_view json);

}  // namespace zembra::data_router
