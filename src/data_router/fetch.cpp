// The requests of the fetching answers: IP geolocation, geocoding and forecast, exchange rates, chart
// quotes. Each request runs on a thread of its own and is cancelled when its caller stops waiting.
#include <fmt/format.h>

#include "data_router/data_router.h"
#include "data_router/text_support.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::data_router {

namespace http = platform::http;

namespace {

// The largest reply of a live-data service that is read: their JSON answers are a few kilobytes.
constexpr std::uint64_t kMaxReplyBytes = 4ull << 20;

// Not a coroutine (see platform/own_thread.h): the request starts at once on its own thread.
asio::awaitable<Result<std::string>> get_body(std::string url, http::Headers headers, std::chrono::milliseconds timeout) {
  // The arguments are moved into the request here, before the awaitable is returned, so nothing
  // refers back to the caller's strings.
  http::Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  req.max_body_bytes = kMaxReplyBytes;
  // The lambda owns the request, so it stays alive on the other thread even if the waiting caller
  // is gone. The token is handed to send() so that a cancellation can reach a request already
  // under way.
  return platform::own_thread::run<Result<std::string>>(
      platform::shared_runtime().executor(), [req = std::move(req)](const http::CancelToken& token) -> Result<std::string> {
        // An error page therefore comes back as an ordinary body, and it is left to the JSON
        // reading in the callers to refuse it.
        auto r = http::send(req, &token);  // the status is not examined
        if (!r) return std::unexpected(r.error());
        return std::move(r->body);
      });
}

// The type cannot be deduced from the body, so callers name it:
// read_reply<records::GeoResp>(body). A failed read passes the reader's error on unchanged.
template <class T>
Result<T> read_reply(const std::string& body) {
  auto r = records::from_json<T>(body);
  if (!r) return std::unexpected(r.error());
  return std::move(*r);
}

// Letters, digits and "-", "." , "_", "~" stay; every other byte as %XX.
std::string percent_encode(std::string_view s) {
  // Works on bytes, so a UTF-8 letter becomes several escapes: "São" gives "S%C3%A3o", and a space
  // gives "%20". The loop variable is unsigned because std::isalnum is undefined for negative
  // values and the shift must yield an index from 0 to 15.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Shared by the IP answer and by weather without a place. The client is held by reference across
// the wait, so it must outlive the awaitable; this holds for the other fetches too.
asio::awaitable<Result<records::IpResp>> fetch_ip(const HttpClient& client) {
  http::Headers accept_json;  // (a braced list inside co_await trips g++ 12)
  accept_json.emplace_back("Accept", "application/json");
  auto body = co_await get_body(client.options.ipinfo_url + "/json", std::move(accept_json), client.options.request_timeout);
  if (!body) co_return std::unexpected(body.error());
  co_return read_reply<records::IpResp>(*body);
}

}  // namespace

asio::awaitable<Result<std::string>> fetch_public_ip(const HttpClient& client) {
  auto ip = co_await fetch_ip(client);
  if (!ip) co_return std::unexpected(ip.error());
  co_return ip_answer(*ip);
}

// Finds coordinates first, by geocoding the place or, when it is empty, by locating the public IP,
// and then asks for the forecast. The two requests run one after the other because the second
// needs the first's result; with the default timeouts that is 4 s + 5 s = 9 s, under the 10 s of
// weather_limit.
asio::awaitable<Result<std::string>> fetch_weather(const HttpClient& client, std::string place) {
  std::string label;
  double latitude = 0, longitude = 0;
  if (!place.empty()) {
    // The place is free text from the question, so it is encoded; count=1 asks for the best match
    // alone.
    auto body = co_await get_body(client.options.geocoding_url + "/v1/search?name=" + percent_encode(place) +
                                      "&count=1&language=en&format=json",
                                  http::Headers{}, client.options.request_timeout);
    if (!body) co_return std::unexpected(body.error());
    auto geo = read_reply<records::GeoResp>(*body);
    if (!geo) co_return std::unexpected(geo.error());
    // Must come before front(), which is undefined on an empty list.
    if (geo->results.empty()) co_return fail("no such place: " + place);
    const auto& hit = geo->results.front();
    // "Paris" with the country "France" reads "Paris, France"; without a country the name stands
    // alone. The label is a copy, since `geo` ends with this block.
    label = hit.country.empty() ? hit.name : hit.name + ", " + hit.country;
    latitude = hit.latitude;
    longitude = hit.longitude;
  } else {
    auto ip = co_await fetch_ip(client);
    if (!ip) co_return std::unexpected(ip.error());
    const auto comma = ip->loc.find(',');
    // Without this test, npos + 1 would wrap to 0 and the whole text would be read as the
    // longitude.
    if (comma == std::string::npos) co_return fail("ipinfo returned no coordinates");
    // `loc` is one text with the latitude before the comma, such as "48.85,2.35"; spaces around
    // either half are trimmed off.
    auto lat = text::read_number(utf8::trim(std::string_view(ip->loc).substr(0, comma)));
    auto lon = text::read_number(utf8::trim(std::string_view(ip->loc).substr(comma + 1)));
    if (!lat || !lon) co_return fail("invalid float literal");
    latitude = *lat;
    longitude = *lon;
    label = ip->city.empty() ? "your location" : ip->city;
  }
  // Both branches meet here with label and coordinates set. timezone=auto makes the service divide
  // the daily values by the place's own days, not by UTC.
  auto body = co_await get_body(
      client.options.forecast_url + "/v1/forecast?latitude=" + text::print_fixed(latitude, 4) +
          "&longitude=" + text::print_fixed(longitude, 4) +
          "&current=temperature_2m,relative_humidity_2m,apparent_temperature,weather_code,wind_speed_10m,cloud_cover,"
          "precipitation&daily=weather_code,temperature_2m_max,temperature_2m_min,precipitation_probability_max"
          "&timezone=auto&forecast_days=3",
      http::Headers{}, client.options.forecast_timeout);
  if (!body) co_return std::unexpected(body.error());
  auto forecast = read_reply<records::OmResp>(*body);
  if (!forecast) co_return std::unexpected(forecast.error());
  co_return weather_answer(label, *forecast);
}

asio::awaitable<Result<std::string>> fetch_exchange_rate(const HttpClient& client, std::string from, std::string to) {
  auto body = co_await get_body(client.options.fx_url + "/latest?from=" + from + "&to=" + to, http::Headers{},
                                client.options.request_timeout);
  if (!body) co_return std::unexpected(body.error());
  auto reply = read_reply<records::FrankfurterResp>(*body);
  if (!reply) co_return std::unexpected(reply.error());
  // The lookup is by exact key, so `to` must be spelled as the service spells it: "eur" does not
  // find "EUR".
  auto rate = reply->rates.find(to);
  if (rate == reply->rates.end()) co_return fail("no rate for " + to);
  // Base and date come from the reply, so the text states what the service really quoted. A base
  // of USD and a rate of 0.9235 give "1 USD = 0.9235 EUR", then the date.
  co_return fmt::format("1 {} = {} {} (ECB rate, {})", reply->base, text::print_fixed(rate->second, 4), to, reply->date);
}

// Needs no network. The tests run from the outside in, reported error, then empty result, then
// absent price, so that the most telling reason is returned and nothing absent is dereferenced.
Result<std::string> quote_answer(const records::YfChartRoot& reply, std::string_view requested) {
  const auto& chart = reply.chart;
  // A JSON null in the error field means no error, so presence alone does not count as failure.
  if (chart.error && !chart.error->is_null()) return fail("Yahoo Finance error: " + chart.error->dump());
  if (!chart.result || chart.result->empty()) return fail("no data for " + std::string(requested));
  const auto& meta = chart.result->front().meta;
  if (!meta.regularMarketPrice) return fail("no price for " + std::string(requested));
  const double change = meta.regularMarketChangePercent;
  // No change counts as up. Only the plus sign is added by hand, as a negative number brings its
  // own minus: 1.25 shows as "+1.25%", -1.5 as "-1.50%".
  const bool up = change >= 0;
  // A symbol without a display name is shown as it is, and a missing currency is taken as USD. The
  // unit follows the currency with no space between, so commodity_unit() has to supply any
  // separator itself.
  return fmt::format("{} is currently {} {}{} {} {}{}% today.", commodity_display_name(meta.symbol).value_or(meta.symbol),
                     text::print_fixed(*meta.regularMarketPrice, 2), meta.currency.value_or("USD"),
                     commodity_unit(meta.symbol), up ? "\u25B2" : "\u25BC", up ? "+" : "", text::print_fixed(change, 2));
}

asio::awaitable<Result<std::string>> fetch_quote(const HttpClient& client, std::string symbol) {
  http::Headers agent;
  agent.emplace_back("User-Agent", "Mozilla/5.0");
  auto body = co_await get_body(client.options.chart_url + "/v8/finance/chart/" + symbol, std::move(agent),
                                client.options.request_timeout);
  if (!body) co_return std::unexpected(body.error());
  // Calls from_json directly, unlike the other fetches, to put a prefix on the message that tells
  // an unreadable reply from a failed request.
  auto reply = records::from_json<records::YfChartRoot>(*body);
  if (!reply) co_return fail("error decoding response body: " + reply.error().message);
  co_return quote_answer(*reply, symbol);
}

// This reader and the four below only fix the element type; from_json does the work, and its error
// is returned unchanged.
Result<std::vector<std::string>> read_string_series(std::string_view json) {
  return records::from_json<std::vector<std::string>>(json);
}
Result<std::vector<std::uint8_t>> read_code_series(std::string_view json) {
  return records::from_json<std::vector<std::uint8_t>>(json);
}
Result<std::vector<double>> read_f64_series(std::string_view json) { return records::from_json<std::vector<double>>(json); }
Result<std::vector<std::optional<std::uint32_t>>> read_optional_int_series(std::string_view json) {
  // Optional elements let an entry without a value keep its place, so that later entries still
  // line up by index with the other daily lists.
  return records::from_json<std::vector<std::optional<std::uint32_t>>>(json);
}
Result<std::vector<records::GeoHit>> read_geo_hits(std::string_view json) {
  return records::from_json<std::vector<records::GeoHit>>(json);
}

}  // namespace zembra::data_router
