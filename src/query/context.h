#pragma once
// The web-results block the model sees under the heading "WEB_RESULTS": the results numbered with title
// and address, long snippets shortened to the sentences that share the most words with the question,
// at most 700 characters of chosen text per result.
//
//   std::string block = query::context::build_web_results_block(results_json, question);
//   // "Use the following web search results ... lack.\n\n[1] Title\nhttps://...\nchosen text\n\n..."
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/web.h"
#include "util/result.h"

namespace zembra::query::context {

inline constexpr std::size_t kWebResultChars = 700;
inline constexpr std::string_view kWebResultsHeader =
    "Use the following web search results to answer the user's question. Respond directly with the key facts "
    "\u2014 do not comment on what the results lack.\n\n";

// The block for a JSON array of results ({"title", "url", "snippet"}, all required strings); text that
// does not read as such an array comes back unchanged.
std::string build_web_results_block(std::string_view results_json, std::string_view question);

// One result from its JSON text.
Result<records::R> deserialize_web_result(std::string_view json_text);

// A piece of the question counts as a keyword when it has at least 3 bytes and is no stop word.
bool is_keyword(std::string_view piece);
// The question lower-cased and split at every character that is not alphanumeric, keeping keywords
// (repeats stay).
std::vector<std::string> collect_result_texts(std::string_view question);

// How many keywords (repeats counted) occur in the lower-cased sentence.
std::size_t count_keyword_hits(std::string_view sentence, const std::vector<std::string>& keywords);
// (hits, index, sentence) of the sentences with at least one hit, in sentence order.
std::vector<std::tuple<std::size_t, std::size_t, std::string_view>> filter_matching_results(
    const std::vector<std::string_view>& sentences, const std::vector<std::string>& keywords);

// The trimmed, non-empty sentences of a text: one ends after ".", "!" or "?" followed by white space or
// the end of the text.
std::vector<std::string_view> split_sentences(std::string_view text);

}  // namespace zembra::query::context
