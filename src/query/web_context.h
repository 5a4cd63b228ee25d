#pragma once
// The web results of a Search turn: what the cached web search gave becomes the "WEB_RESULTS" segment
// (kind 2) and the answer's web citations; a failed, empty or late search becomes the fixed status note
// "WEB_SEARCH_STATUS" instead, so the model says plainly that it could not check the web. Each outcome
// logs one line.
//
//   auto found = pipeline::web_outcome(search_result_or_nullopt_on_timeout, elapsed_ms, limit_ms, standalone);
//   segments.push_back(found.segment); web_citations = found.citations;
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context_builder/context_builder.h"
#include "util/result.h"

namespace zembra::query::pipeline {

inline constexpr std::string_view kWebResultsName = "WEB_RESULTS";
inline constexpr std::string_view kWebStatusName = "WEB_SEARCH_STATUS";
inline constexpr std::string_view kWebStatusNote =
    "Web search for this question failed or returned nothing just now, so there are no fresh results. If the "
    "answer depends on facts that change over time \u2014 who holds an office, prices, scores, recent events \u2014 "
    "say plainly that you could not check the web right now and that your information may be out of date. Do not "
    "present remembered facts as current.";

// One citation per element of a JSON array of results whose "url" is a non-empty text: {"chunk_id": -(i+1),
// "filename": the non-empty "title" or else the url, "source_path": the url}; none for text that is not an
// array.
std::vector<nlohmann::json> web_citations(std::string_view results);

struct WebOutcome {
  context_builder::ContextSegment segment;
  std::vector<nlohmann::json> citations;
  // The fields of the TOOL_RESULT_RECEIVED hop.
  bool success = false;
  std::uint32_t output_bytes = 0;
  std::uint32_t elapsed_ms = 0;
};

// The outcome of one search: `search` is nothing when the time limit (`limit_ms`) was reached, else the
// results text or the search's error. Results of at least 5 bytes succeed.
WebOutcome web_outcome(const std::optional<Result<std::string>>& search, std::uint32_t elapsed_ms,
                       std::uint32_t limit_ms, std::string_view standalone);

}  // namespace zembra::query::pipeline
