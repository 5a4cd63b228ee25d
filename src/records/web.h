#pragma once
// Records of web search and live-data replies: the search hit the program writes (SearchResult), the
// stored hit read back (R), and the replies of the search, geolocation, geocoding, forecast, exchange-rate
// and chart-quote services, with their keys spelled as each service spells them.
//
//   std::string cached = records::to_json(std::vector<SearchResult>{...});   // "[]" when empty
//   auto hits = records::from_json<std::vector<R>>(cached);
//   auto brave = records::from_json<BraveResponse>(body);                    // errors name "struct BraveResult"
//
// Numbers: f64 fields take any JSON number; "byte" fields are u8 (0..255, no fraction); "count" fields are
// u32. No member accepts null unless its type is std::optional.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace zembra::records {

// One search hit as the program writes it, whichever provider answered.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};
constexpr auto record_description(std::type_identity<SearchResult>) {
  return record<SearchResult>("SearchResult", field("title", &SearchResult::title), field("url", &SearchResult::url),
                              field("snippet", &SearchResult::snippet));
}

// A stored hit read back (the list in web_search_cache.results_json).
struct R {
  std::string title;
  std::string url;
  std::string snippet;
  bool operator==(const R&) const = default;
};
constexpr auto record_description(std::type_identity<R>) {
  return record<R>("R", field("title", &R::title), field("url", &R::url), field("snippet", &R::snippet));
}

// Brave Search web API.
struct BraveResult {
  std::string title;
  std::string url;
  std::string description;
  bool operator==(const BraveResult&) const = default;
};
constexpr auto record_description(std::type_identity<BraveResult>) {
  return record<BraveResult>("BraveResult", field("title", &BraveResult::title), field("url", &BraveResult::url),
                             field("description", &BraveResult::description));
}
struct BraveWebResults {
  std::vector<BraveResult> results;
  bool operator==(const BraveWebResults&) const = default;
};
constexpr auto record_description(std::type_identity<BraveWebResults>) {
  return record<BraveWebResults>("BraveWebResults", field("results", &BraveWebResults::results));
}
struct BraveResponse {
  std::optional<BraveWebResults> web;
  bool operator==(const BraveResponse&) const = default;
};
constexpr auto record_description(std::type_identity<BraveResponse>) {
  return record<BraveResponse>("BraveResponse", field("web", &BraveResponse::web));
}

// SearXNG JSON reply.
struct SearxResult {
  std::string title;
  std::string url;
  std::string content;  // "" when missing; null fails
  bool operator==(const SearxResult&) const = default;
};
constexpr auto record_description(std::type_identity<SearxResult>) {
  return record<SearxResult>("SearxResult", field("title", &SearxResult::title), field("url", &SearxResult::url),
                             defaulted("content", &SearxResult::content));
}
struct SearxResponse {
  std::vector<SearxResult> results;
  bool operator==(const SearxResponse&) const = default;
};
constexpr auto record_description(std::type_identity<SearxResponse>) {
  return record<SearxResponse>("SearxResponse", field("results", &SearxResponse::results));
}

// IP geolocation reply.
struct IpResp {
  std::string ip;
  std::string city;
  std::string region;
  std::string country;
  std::string org;
  std::string loc;  // the coordinates as text
  bool operator==(const IpResp&) const = default;
};
constexpr auto record_description(std::type_identity<IpResp>) {
  return record<IpResp>("IpResp", field("ip", &IpResp::ip), defaulted("city", &IpResp::city),
                        defaulted("region", &IpResp::region), defaulted("country", &IpResp::country),
                        defaulted("org", &IpResp::org), defaulted("loc", &IpResp::loc));
}

// Geocoding reply.
struct GeoHit {
  std::string name;
  std::string country;
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GeoHit&) const = default;
};
constexpr auto record_description(std::type_identity<GeoHit>) {
  return record<GeoHit>("GeoHit", field("name", &GeoHit::name), defaulted("country", &GeoHit::country),
                        field("latitude", &GeoHit::latitude), field("longitude", &GeoHit::longitude));
}
struct GeoResp {
  std::vector<GeoHit> results;  // empty when missing
  bool operator==(const GeoResp&) const = default;
};
constexpr auto record_description(std::type_identity<GeoResp>) {
  return record<GeoResp>("GeoResp", defaulted("results", &GeoResp::results));
}

// Forecast reply.
struct OmCurrent {
  double temperature_2m = 0;
  double relative_humidity_2m = 0;
  double apparent_temperature = 0;
  std::uint8_t weather_code = 0;
  double wind_speed_10m = 0;
  double cloud_cover = 0;
  double precipitation = 0;
  bool operator==(const OmCurrent&) const = default;
};
constexpr auto record_description(std::type_identity<OmCurrent>) {
  return record<OmCurrent>("OmCurrent", field("temperature_2m", &OmCurrent::temperature_2m),
                           field("relative_humidity_2m", &OmCurrent::relative_humidity_2m),
                           field("apparent_temperature", &OmCurrent::apparent_temperature),
                           field("weather_code", &OmCurrent::weather_code),
                           field("wind_speed_10m", &OmCurrent::wind_speed_10m),
                           field("cloud_cover", &OmCurrent::cloud_cover),
                           field("precipitation", &OmCurrent::precipitation));
}
// Parallel arrays, element i of each belongs to day i; their lengths are not compared here.
struct OmDaily {
  std::vector<std::string> time;
  std::vector<std::uint8_t> weather_code;
  std::vector<double> temperature_2m_max;
  std::vector<double> temperature_2m_min;
  std::vector<std::optional<std::uint32_t>> precipitation_probability_max;  // empty when missing
  bool operator==(const OmDaily&) const = default;
};
constexpr auto record_description(std::type_identity<OmDaily>) {
  return record<OmDaily>("OmDaily", field("time", &OmDaily::time), field("weather_code", &OmDaily::weather_code),
                         field("temperature_2m_max", &OmDaily::temperature_2m_max),
                         field("temperature_2m_min", &OmDaily::temperature_2m_min),
                         defaulted("precipitation_probability_max", &OmDaily::precipitation_probability_max));
}
struct OmResp {
  OmCurrent current;
  OmDaily daily;
  bool operator==(const OmResp&) const = default;
};
constexpr auto record_description(std::type_identity<OmResp>) {
  return record<OmResp>("OmResp", field("current", &OmResp::current), field("daily", &OmResp::daily));
}

// Exchange-rate reply; a currency code given twice in `rates` keeps the later rate.
struct FrankfurterResp {
  std::string base;
  std::string date;
  std::map<std::string, double> rates;
  bool operator==(const FrankfurterResp&) const = default;
};
constexpr auto record_description(std::type_identity<FrankfurterResp>) {
  return record<FrankfurterResp>("FrankfurterResp", field("base", &FrankfurterResp::base),
                                 field("date", &FrankfurterResp::date), field("rates", &FrankfurterResp::rates));
}

// Chart-quote reply.
struct YfMeta {
  std::string symbol;
  std::optional<double> regularMarketPrice;
  std::optional<std::string> currency;
  std::optional<std::string> exchangeName;
  double regularMarketChangePercent = 0;  // 0 when missing
  bool operator==(const YfMeta&) const = default;
};
constexpr auto record_description(std::type_identity<YfMeta>) {
  return record<YfMeta>("YfMeta", field("symbol", &YfMeta::symbol),
                        field("regularMarketPrice", &YfMeta::regularMarketPrice),
                        field("currency", &YfMeta::currency), field("exchangeName", &YfMeta::exchangeName),
                        defaulted("regularMarketChangePercent", &YfMeta::regularMarketChangePercent));
}
struct YfResult {
  YfMeta meta;
  bool operator==(const YfResult&) const = default;
};
constexpr auto record_description(std::type_identity<YfResult>) {
  return record<YfResult>("YfResult", field("meta", &YfResult::meta));
}
struct YfChart {
  std::optional<std::vector<YfResult>> result;
  std::optional<nlohmann::json> error;  // any JSON value; null or missing = absent
  bool operator==(const YfChart&) const = default;
};
constexpr auto record_description(std::type_identity<YfChart>) {
  return record<YfChart>("YfChart", field("result", &YfChart::result), field("error", &YfChart::error));
}
struct YfChartRoot {
  YfChart chart;
  bool operator==(const YfChartRoot&) const = default;
};
constexpr auto record_description(std::type_identity<YfChartRoot>) {
  return record<YfChartRoot>("YfChartRoot", field("chart", &YfChartRoot::chart));
}

}  // namespace zembra::records
