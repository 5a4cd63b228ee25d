// The web-results block: results read with the records layer's reader, long snippets shortened to the
// sentences that share the most words with the question within 700 characters.
#include "query/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "util/utf8.h"

namespace ctx = zembra::query::context;
using nlohmann::json;

namespace {

std::string results(const std::vector<std::array<std::string, 3>>& rows) {
  json a = json::array();
  for (const auto& r : rows) a.push_back({{"title", r[0]}, {"url", r[1]}, {"snippet", r[2]}});
  return a.dump();
}

// This is the layout expected of one result: number, title, link, text and then a blank line,
// which follows the last entry too.
std::string entry(int i, const std::string& title, const std::string& url, const std::string& text) {
  return "[" + std::to_string(i) + "] " + title + "\n" + url + "\n" + text + "\n\n";
}

// Gives one sentence of exactly the wanted length, for lengths of 27 and up. For 400, the 26
// starting characters grow by twos to 398, one "y" makes 399 and the full stop 400. The text has
// no other full stop, so it is not split.
std::string filler(std::size_t chars) {
  std::string s = "Lorem ipsum dolor sit amet";
  while (zembra::utf8::char_count(s) + 2 < chars) s += " x";
  while (zembra::utf8::char_count(s) + 1 < chars) s += "y";
  return s + ".";
}

TEST(WebResultsBlock, HeaderAndEntriesInOrder) {
  EXPECT_EQ(ctx::kWebResultsHeader.size(), 150u);
  // Spaces around a snippet are cut off, and the numbers start at 1 in the order of the input.
  const std::string block = ctx::build_web_results_block(
      results({{"Gold", "https://a.example/", "  Gold is up.  "}, {"Silver", "https://b.example/", "Flat."}}),
      "gold price");
  EXPECT_EQ(block, std::string(ctx::kWebResultsHeader) + entry(1, "Gold", "https://a.example/", "Gold is up.") +
                       entry(2, "Silver", "https://b.example/", "Flat."));
  // An empty list is readable, so it gives the header alone and not the input text.
  EXPECT_EQ(ctx::build_web_results_block("[]", "q"), std::string(ctx::kWebResultsHeader));
}

TEST(WebResultsBlock, UnreadableResultsComeBackUnchanged) {
  // One unusable row is enough to return the whole input: a missing snippet, a snippet that is not
  // text, or a key given twice. An object in place of the list has the same effect.
  for (const char* text :
       {R"({"title":"a","url":"u","snippet":"s"})", R"([{"title":"a","url":"u"}])",
        R"([{"title":"a","url":"u","snippet":5}])", R"([{"title":"a","url":"u","snippet":"s","snippet":"t"}])",
        "not json", ""})
    EXPECT_EQ(ctx::build_web_results_block(text, "question"), text);
  // Other keys are ignored.
  EXPECT_EQ(ctx::build_web_results_block(R"([{"title":"a","url":"u","snippet":"s","rank":1}])", "q"),
            std::string(ctx::kWebResultsHeader) + entry(1, "a", "u", "s"));
  EXPECT_TRUE(ctx::deserialize_web_result(R"({"title":"a","url":"u","snippet":"s"})"));
  EXPECT_FALSE(ctx::deserialize_web_result(R"({"title":"a","url":"u"})"));
}

TEST(WebResultsBlock, SevenHundredCharactersAllowance) {
  const std::string exact = std::string(698, 'a') + "\u00e9\u00e9";  // 700 characters, 702 bytes
  // Trimming comes before measuring: with its spaces and line break the snippet has 703
  // characters, yet it is kept whole. Counting bytes would also have put it over the limit.
  const std::string block = ctx::build_web_results_block(results({{"t", "u", "  " + exact + "\n"}}), "gold");
  EXPECT_EQ(block, std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", exact));

  // 701 characters and a question of stop words only: the first 700 characters, no mark.
  const std::string long_text = exact + "b";
  EXPECT_EQ(ctx::build_web_results_block(results({{"t", "u", long_text}}), "what was that"),
            std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", exact));
}

TEST(WebResultsBlock, KeywordSentencesRankedThenPutBackInOrder) {
  const std::string price = "The price is 3.5 percent higher.";
  const std::string gold = "Goldsmiths in London sell it.";
  // The two fillers alone make 800 characters, so the snippet must be shortened. They share no
  // word with the question and drop out.
  const std::string snippet = price + " " + filler(400) + " " + gold + " " + filler(400);
  const std::string block =
      ctx::build_web_results_block(results({{"t", "u", snippet}}), "price of gold in london");
  // The chosen sentences are joined by one space in the order of the snippet, whatever their rank.
  // The point in "3.5" does not end a sentence.
  EXPECT_EQ(block, std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", price + " " + gold));

  // A sentence that would overflow the allowance is passed over; a later, shorter one is still taken.
  const std::string big = "Gold and London: " + std::string(670, 'g') + ".";  // 2 hits, 689 characters
  const std::string mid = "Gold news today, twenty chars.";                    // 1 hit
  const std::string small = "Gold ok.";                                        // 1 hit, 8 characters
  // The sentence with two hits goes in first and leaves about a dozen characters. That is too few
  // for the 30 of the first sentence, but enough for the 8 of the last one and the space before
  // it.
  const std::string block2 = ctx::build_web_results_block(
      results({{"t", "u", mid + " " + big + " " + small}}), "gold london");
  EXPECT_EQ(block2, std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", big + " " + small));
}

TEST(WebResultsBlock, FallsBackToTheFirst700Characters) {
  // Every keyword sentence is longer than the allowance.
  const std::string huge = "Gold " + std::string(800, 'q') + ".";
  const std::string s = huge + " Other words here.";
  // The cut may fall inside a sentence. The text is plain ASCII, so substr by bytes equals the
  // first 700 characters.
  EXPECT_EQ(ctx::build_web_results_block(results({{"t", "u", s}}), "gold"),
            std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", s.substr(0, 700)));
  // No sentence shares a word with the question.
  const std::string none = filler(900);
  EXPECT_EQ(ctx::build_web_results_block(results({{"t", "u", none}}), "platinum"),
            std::string(ctx::kWebResultsHeader) + entry(1, "t", "u", none.substr(0, 700)));
}

TEST(WebResultsBlock, SentencesAndKeywords) {
  // A sentence ends at a mark only when white space or the end of the text follows, so "3.5" and
  // "Done.Next!" stay whole. A rest without a mark still counts as a sentence.
  EXPECT_EQ(ctx::split_sentences("It rose 3.5 percent. Done.Next! Why? end"),
            (std::vector<std::string_view>{"It rose 3.5 percent.", "Done.Next!", "Why?", "end"}));
  // The no-break space separates sentences like an ordinary one and is not left on the second.
  EXPECT_EQ(ctx::split_sentences("  a.\u00a0b.  "), (std::vector<std::string_view>{"a.", "b."}));
  EXPECT_TRUE(ctx::split_sentences(" \n ").empty());
  // Words are lowercased, split at the hyphen and kept in order with their repeats. Short and
  // common words are dropped.
  EXPECT_EQ(ctx::collect_result_texts("What was the Price of GOLD, gold-price in London? me"),
            (std::vector<std::string>{"price", "gold", "gold", "price", "london"}));
  // Accented letters belong to the word and do not split it.
  EXPECT_EQ(ctx::collect_result_texts("caf\u00e9 na\u00efve"), (std::vector<std::string>{"caf\u00e9", "na\u00efve"}));
  EXPECT_TRUE(ctx::is_keyword("gold"));
  EXPECT_FALSE(ctx::is_keyword("which"));
  EXPECT_FALSE(ctx::is_keyword("ab"));
  // Hits are counted per entry of the keyword list: "gold" is listed twice and counts twice,
  // "london" adds one and "price" none, which gives 3. A word repeated in the question therefore
  // weighs more.
  EXPECT_EQ(ctx::count_keyword_hits("GOLD and Goldsmith in London", {"gold", "london", "gold", "price"}), 3u);
  const std::vector<std::string_view> sentences = {"no match", "gold here", "London gold"};
  // A sentence without hits is dropped. The others keep their order and carry their index in the
  // input and their number of hits, both 1 for the first and both 2 for the second.
  const auto kept = ctx::filter_matching_results(sentences, {"gold", "london"});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], std::make_tuple(std::size_t{1}, std::size_t{1}, std::string_view("gold here")));
  EXPECT_EQ(kept[1], std::make_tuple(std::size_t{2}, std::size_t{2}, std::string_view("London gold")));
}

TEST(WebResultsBlock, LogsItsSizes) {
  zembra::log::Capture capture;
  const std::string block = ctx::build_web_results_block(results({{"t", "u", "abc"}, {"t2", "u2", "\u00e9"}}), "q");
  const std::size_t chars = zembra::utf8::char_count(block);
  // The page text is 3 characters plus 1, as the accented letter counts once despite its two
  // bytes. The token figure is a whole-number division by 4, rounded down.
  EXPECT_TRUE(capture.contains("[web_results] 2 result(s): page text 4 -> 4 chars; block " + std::to_string(chars) +
                               " chars (~" + std::to_string(chars / 4) + " prompt tokens)"));
}

}  // namespace
