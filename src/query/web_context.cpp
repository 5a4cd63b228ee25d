/*
 * Turns the result of one web search into a prompt segment, citations and the figures for
 * reporting. web_outcome starts from the status note and replaces it only once the search has
 * passed the timeout, error and size checks; web_citations then reads the same text as JSON.
 */
#include "query/web_context.h"

#include "platform/log.h"
#include "query/context.h"

namespace zembra::query::pipeline {

namespace {
constexpr std::string_view kLog = "query::pipeline";
}

std::vector<nlohmann::json> web_citations(std::string_view results) {
  std::vector<nlohmann::json> out;
  // With exceptions turned off, malformed text gives a discarded value, which fails the array test
  // below instead of throwing.
  const nlohmann::json list = nlohmann::json::parse(results, nullptr, false);
  if (!list.is_array()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const nlohmann::json& r = list[i];
    if (!r.is_object()) continue;
    auto url = r.find("url");
    if (url == r.end() || !url->is_string() || url->get_ref<const std::string&>().empty()) continue;
    auto title = r.find("title");
    const bool titled = title != r.end() && title->is_string() && !title->get_ref<const std::string&>().empty();
    // The id follows the position in the input, not in the output: if the first element is
    // skipped, the second still gets -2.
    out.push_back({{"chunk_id", -static_cast<std::int64_t>(i + 1)},
                   {"filename", titled ? *title : *url},
                   {"source_path", *url}});
  }
  return out;
}

WebOutcome web_outcome(const std::optional<Result<std::string>>& search, std::uint32_t elapsed_ms,
                       std::uint32_t limit_ms, std::string_view standalone) {
  WebOutcome out;
  out.segment = {std::string(kWebStatusName), std::string(kWebStatusNote), 2};
  out.elapsed_ms = elapsed_ms;
  if (!search) {
    log::warn(kLog, "[web_search] timed out after 8s \u2014 proceeding without web results");
    out.elapsed_ms = limit_ms;
    return out;
  }
  if (!*search) {
    log::warn(kLog, "[web_search] failed ({}ms): {}", elapsed_ms, search->error().message);
    return out;
  }
  const std::string& results = **search;
  // Short texts such as "[]" (2 bytes) or "null" (4 bytes) count as empty. Size alone decides
  // success, so longer text that yields no citations still succeeds.
  if (results.size() < 5) {
    log::warn(kLog, "[web_search] returned empty results ({}ms)", elapsed_ms);
    return out;
  }
  log::info(kLog, "[web_search] ok \u2014 {} bytes in {}ms", results.size(), elapsed_ms);
  out.segment = {std::string(kWebResultsName), context::build_web_results_block(results, standalone), 2};
  out.citations = web_citations(results);
  out.success = true;
  out.output_bytes = static_cast<std::uint32_t>(results.size());
  return out;
}

}  // namespace zembra::query::pipeline
