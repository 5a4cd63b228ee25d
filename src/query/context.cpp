/*
 * Turns a JSON array of search results into the numbered text the model reads, cutting each long
 * snippet down to whole sentences picked by word overlap with the question. The question becomes a
 * keyword list, the snippet becomes a list of sentences, and the best scored ones that fit are put
 * back in reading order. The sentences are views into the parsed results, so those must outlive
 * the choosing.
 */
#include "query/context.h"

#include <algorithm>
#include <array>

#include "pipeline/pipeline.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::query::context {

namespace {

constexpr std::string_view kLog = "query::context";

// Entries must be lower case, like the pieces compared with them. Words under 3 bytes need no
// entry, because the length test in is_keyword already drops them.
constexpr std::array<std::string_view, 20> WEB_RESULTS_STOP_WORDS = {
    "who", "the", "and", "did", "was", "are", "for", "his", "her", "how",
    "what", "when", "were", "that", "this", "with", "from", "does", "where", "which"};

// The chosen text of one trimmed snippet.
std::string choose_text(std::string_view s, std::string_view question) {
  if (utf8::char_count(s) <= kWebResultChars) return std::string(s);
  const std::vector<std::string> keywords = collect_result_texts(question);
  if (keywords.empty()) return pipeline::truncate_chars(s, kWebResultChars);
  const std::vector<std::string_view> sentences = split_sentences(s);
  auto kept = filter_matching_results(sentences, keywords);
  if (kept.empty()) return pipeline::truncate_chars(s, kWebResultChars);
  // Most hits first; the stable sort lets the earlier sentence win a tie.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::vector<std::pair<std::size_t, std::string_view>> taken;
  std::size_t total = 0;
  for (const auto& [hits, index, sentence] : kept) {
    const std::size_t n = utf8::char_count(sentence);
    // A sentence that does not fit is skipped, not the end of the search: ranked lengths 300, 500
    // and 350 give 300, skip 500 (800 is over 700), then take 350 for 650.
    if (total + n > kWebResultChars) continue;
    total += n;
    taken.emplace_back(index, sentence);
  }
  if (taken.empty()) return pipeline::truncate_chars(s, kWebResultChars);
  // The index is the first member of each pair, so this sort restores the order of the snippet.
  std::sort(taken.begin(), taken.end());
  std::string out;
  for (const auto& [index, sentence] : taken) {
    if (!out.empty()) out += ' ';
    out += sentence;
  }
  return out;
}

}  // namespace

Result<records::R> deserialize_web_result(std::string_view json_text) { return records::from_json<records::R>(json_text); }

bool is_keyword(std::string_view piece) {
  return piece.size() >= 3 &&
         std::find(WEB_RESULTS_STOP_WORDS.begin(), WEB_RESULTS_STOP_WORDS.end(), piece) == WEB_RESULTS_STOP_WORDS.end();
}

std::vector<std::string> collect_result_texts(std::string_view question) {
  // "Who won the 2022 Cup?" gives "won", "2022" and "cup"; "who" and "the" are stop words.
  const std::string lower = utf8::to_lower(question);
  std::vector<std::string> keywords;
  std::size_t begin = 0;
  auto flush = [&](std::size_t end) {
    const std::string_view piece = std::string_view(lower).substr(begin, end - begin);
    if (is_keyword(piece)) keywords.emplace_back(piece);
  };
  utf8::for_each_char(lower, [&](utf8::Char c, std::size_t i) {
    if (c.valid && utf8::is_alphanumeric(c.code_point)) return;
    flush(i);
    // Stepping by the separator's full size keeps multi-byte characters whole. Two separators in a
    // row leave an empty piece, which is_keyword rejects.
    begin = i + c.size;
  });
  // The last word has no separator after it, so it needs its own flush.
  flush(lower.size());
  return keywords;
}

std::size_t count_keyword_hits(std::string_view sentence, const std::vector<std::string>& keywords) {
  const std::string lower = utf8::to_lower(sentence);
  std::size_t hits = 0;
  // This is a substring test, so "cup" also hits "cupboard". A keyword scores once per sentence
  // however often it occurs there.
  for (const auto& k : keywords)
    if (lower.find(k) != std::string::npos) ++hits;
  return hits;
}

std::vector<std::tuple<std::size_t, std::size_t, std::string_view>> filter_matching_results(
    const std::vector<std::string_view>& sentences, const std::vector<std::string>& keywords) {
  std::vector<std::tuple<std::size_t, std::size_t, std::string_view>> out;
  for (std::size_t i = 0; i < sentences.size(); ++i)
    if (const std::size_t hits = count_keyword_hits(sentences[i], keywords); hits > 0)
      out.emplace_back(hits, i, sentences[i]);
  return out;
}

std::vector<std::string_view> split_sentences(std::string_view text) {
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  auto add = [&](std::size_t end) {
    const std::string_view s = utf8::trim(text.substr(start, end - start));
    if (!s.empty()) sentences.push_back(s);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '.' && c != '!' && c != '?') continue;
    const std::size_t after = i + 1;
    // "3.5" stays whole because a digit follows the dot, and in "Wait... what" just the third dot
    // cuts.
    bool ends = after == text.size();
    if (!ends) {
      const utf8::Char next = utf8::first_char(text.substr(after));
      ends = next.valid && utf8::is_white_space(next.code_point);
    }
    if (!ends) continue;
    add(after);
    start = after;
  }
  // Text after the last end mark still counts as a sentence, so a snippet cut off midway keeps its
  // tail.
  if (start < text.size()) add(text.size());
  return sentences;
}

std::string build_web_results_block(std::string_view results_json, std::string_view question) {
  auto results = records::from_json<std::vector<records::R>>(results_json);
  if (!results) return std::string(results_json);

  std::size_t page_chars = 0;
  // Counted before trimming, so the logged drop includes outer white space.
  for (const auto& r : *results) page_chars += utf8::char_count(r.snippet);

  std::string block(kWebResultsHeader);
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < results->size(); ++i) {
    const records::R& r = (*results)[i];
    const std::string text = choose_text(utf8::trim(r.snippet), question);
    chosen += utf8::char_count(text);
    block += fmt::format("[{}] {}\n{}\n{}\n\n", i + 1, r.title, r.url, text);
  }
  const std::size_t block_chars = utf8::char_count(block);
  log::info(kLog, "[web_results] {} result(s): page text {} -> {} chars; block {} chars (~{} prompt tokens)",
            results->size(), page_chars, chosen, block_chars, block_chars / 4);
  return block;
}

}  // namespace zembra::query::context
