// The WordPiece tokenizer against the tiny test vocabulary (build/test-fixtures/embed). The expected ids
// were produced by an independent reading of the same tokenizer.json with the reference tokenizer library;
// this vocabulary puts [PAD] [UNK] [CLS] [SEP] [MASK] at 0..4, so hard-coded BERT ids would fail here.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer.h"
#include "support/test_env.h"

using namespace std::literals;
using zembra::vault_engine::embeddings::Tokenizer;

namespace {

const Tokenizer& fixture_tokenizer() {
  static const Tokenizer t = [] {
    auto r = Tokenizer::from_file(zembra::test::build_dir() / "test-fixtures/embed/all-minilm-l6-v2-tokenizer.json");
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  }();
  return t;
}

struct Case {
  std::string_view text;
  std::vector<std::int64_t> ids;
};

}  // namespace

TEST(Tokenizer, EncodesLikeTheReferenceTokenizer) {
  const std::vector<Case> cases = {
      // plain sentences, upper case, sub-words spelt from ## pieces and suffixes
      {"The weather is warm today.", {2, 73, 573, 78, 508, 570, 18, 3}},
      {"Remind me to call my Mother tomorrow!", {2, 576, 192, 76, 162, 152, 264, 571, 5, 3}},
      {"unbelievably computerized thinking",
       {2, 67, 630, 618, 621, 628, 625, 621, 638, 606, 49, 631, 629, 632, 637, 636, 598, 602, 203, 596, 3}},
      {"play playing played", {2, 228, 228, 596, 228, 595, 3}},
      {"qwzxv", {2, 63, 639, 642, 640, 638, 3}},
      {"xyz123abc", {2, 70, 641, 642, 644, 645, 646, 617, 618, 619, 3}},
      // empty and blank text: only the template's tokens
      {"", {2, 3}},
      {"   \t\n  ", {2, 3}},
      // accents are stripped after canonical decomposition, then lower-cased
      {"Café résumé naïve", {2, 590, 591, 592, 3}},
      {"CAFÉ", {2, 590, 3}},
      {"\u00c5ngstr\u00f6m", {2, 118, 623, 635, 636, 634, 631, 629, 3}},
      {"\u0130stanbul", {2, 78, 636, 617, 630, 618, 637, 628, 3}},  // dotted capital I
      {"x\u0301", {2, 70, 3}},                                       // combining acute accent
      {"\u03a3\u0391\u03a3", {2, 1, 3}},                              // Greek: lower-cased, not in the vocabulary
      {"\u00df stra\u00dfe", {2, 1, 1, 3}},                           // sharp s has no decomposition
      // CJK ideographs stand alone, even inside a word
      {"东京是日本的首都", {2, 1, 1, 1, 1, 1, 1, 1, 1, 3}},
      {"ok東京ok", {2, 61, 627, 1, 1, 61, 627, 3}},
      // punctuation: ASCII symbols count as punctuation; every mark is its own word
      {"hello, world... (yes)!?", {2, 82, 628, 628, 631, 16, 265, 18, 18, 18, 12, 555, 13, 5, 25, 3}},
      {"e-mail: me@home.com", {2, 51, 17, 59, 617, 625, 628, 20, 192, 26, 232, 18, 49, 631, 629, 3}},
      {"$100+50=150 ^_^ ~x|y`z",
       {2, 8, 38, 643, 643, 15, 42, 643, 23, 38, 648, 643, 30, 31, 30, 36, 70, 34, 71, 32, 72, 3}},
      {"3.14 and 2,000", {2, 40, 18, 38, 647, 75, 39, 16, 37, 643, 643, 3}},
      {"don't", {2, 122, 630, 11, 66, 3}},
      {"\u00abquoted\u00bb \u201etext\u201c", {2, 1, 63, 637, 631, 636, 595, 1, 1, 66, 621, 640, 636, 1, 3}},
      {"hello \u2014 world", {2, 82, 628, 628, 631, 1, 265, 3}},  // em dash: punctuation, unknown
      // unknown characters
      {"smile \U0001F600 now", {2, 65, 629, 625, 628, 621, 1, 169, 3}},
      {"\ufb01le", {2, 1, 3}},        // ligature: no compatibility folding
      {"\u216b \u00bd \u00b2", {2, 1, 1, 1, 3}},
      {"\uff21\uff22\uff23", {2, 1, 3}},  // full-width letters
      {"\uff28\uff45\uff4c\uff4c\uff4f\uff01", {2, 1, 1, 3}},
      // control and format characters vanish, every kind of space separates
      {"a\0b\ac\u200bd\ue000e"sv, {2, 47, 618, 619, 620, 621, 3}},
      {"word\u00a0word\u3000word", {2, 115, 115, 115, 3}},
      {"ok\r\nnext\tline", {2, 61, 627, 323, 207, 3}},
      // special tokens written in the text keep their own ids
      {"[CLS] the [SEP] [MASK]", {2, 2, 73, 3, 4, 3}},
      {"the[MASK]the", {2, 73, 4, 73, 3}},
  };
  const Tokenizer& tk = fixture_tokenizer();
  for (const Case& c : cases) {
    auto enc = tk.encode(c.text);
    ASSERT_TRUE(enc) << enc.error().message;
    EXPECT_EQ(enc->ids, c.ids) << "text: " << c.text;
    EXPECT_EQ(enc->attention_mask, std::vector<std::int64_t>(c.ids.size(), 1)) << c.text;
    EXPECT_EQ(enc->type_ids, std::vector<std::int64_t>(c.ids.size(), 0)) << c.text;
  }
}

TEST(Tokenizer, LongWordsAndLongTextsAreNotCutByTheTokenizer) {
  const Tokenizer& tk = fixture_tokenizer();
  // 100 characters is the longest word WordPiece spells out; one more makes the whole word unknown.
  auto at_limit = tk.encode(std::string(100, 'a'));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->ids.size(), 102u);
  EXPECT_EQ(at_limit->ids[1], 47);   // "a"
  EXPECT_EQ(at_limit->ids[2], 617);  // "##a"
  auto over = tk.encode(std::string(101, 'a'));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->ids, (std::vector<std::int64_t>{2, 1, 3}));

  // This definition has no truncation: 300 words give 302 ids, ending in [SEP].
  std::string text;
  for (int i = 0; i < 300; ++i) text += "word ";
  auto enc = tk.encode(text);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->ids.size(), 302u);
  EXPECT_EQ(enc->ids.front(), 2);
  EXPECT_EQ(enc->ids.back(), 3);
}

TEST(Tokenizer, MalformedUtf8BecomesReplacementAndIsCleanedAway) {
  auto enc = fixture_tokenizer().encode("the\xff\xfe warm");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ids, (std::vector<std::int64_t>{2, 73, 508, 3}));
}

namespace {
// A small definition whose settings vary per test.
std::string definition(const std::string& extra_top, const std::string& post = "") {
  std::string post_processor = post.empty() ? R"({"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]})" : post;
  return R"({"version": "1.0", )" + extra_top + R"(
    "added_tokens": [{"id": 0, "content": "[PAD]", "special": true}, {"id": 2, "content": "[CLS]", "special": true},
                     {"id": 3, "content": "[SEP]", "special": true}],
    "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                   "strip_accents": null, "lowercase": true},
    "pre_tokenizer": {"type": "BertPreTokenizer"},
    "post_processor": )" + post_processor + R"(,
    "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
              "max_input_chars_per_word": 100,
              "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4, "b": 5, "##b": 6, "e": 7}}})";
}
}  // namespace

TEST(Tokenizer, AppliesTheTruncationAndPaddingTheFileDefines) {
  struct SettingsCase {
    std::string top;
    std::string text;
    std::vector<std::int64_t> ids, mask;
  };
  const std::vector<SettingsCase> cases = {
      // no settings: as long as the text
      {R"("truncation": null, "padding": null,)", "a b a", {2, 4, 5, 4, 3}, {1, 1, 1, 1, 1}},
      // truncation keeps room for the template's own tokens, so [SEP] stays last
      {R"("truncation": {"direction": "Right", "max_length": 4, "strategy": "LongestFirst", "stride": 0},)",
       "a b a b", {2, 4, 5, 3}, {1, 1, 1, 1}},
      {R"("truncation": {"direction": "Left", "max_length": 4, "strategy": "LongestFirst", "stride": 0},)",
       "a b a a", {2, 4, 4, 3}, {1, 1, 1, 1}},
      // fixed padding adds [PAD] with attention mask 0
      {R"("padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"},)",
       "a b", {2, 4, 5, 3, 0, 0}, {1, 1, 1, 1, 0, 0}},
      // padding to the longest of a batch of one changes nothing
      {R"("padding": {"strategy": "BatchLongest", "direction": "Right", "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"},)",
       "a b", {2, 4, 5, 3}, {1, 1, 1, 1}},
      {R"("padding": {"strategy": "BatchLongest", "pad_to_multiple_of": 8, "direction": "Left", "pad_id": 0, "pad_type_id": 0},)",
       "a", {0, 0, 0, 0, 0, 2, 4, 3}, {0, 0, 0, 0, 0, 1, 1, 1}},
      // both: cut first, then pad
      {R"("truncation": {"max_length": 3}, "padding": {"strategy": {"Fixed": 5}},)", "b a b", {2, 5, 3, 0, 0},
       {1, 1, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    auto tk = Tokenizer::from_json(definition(c.top));
    ASSERT_TRUE(tk) << tk.error().message << " in " << c.top;
    auto enc = tk->encode(c.text);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->ids, c.ids) << c.top;
    EXPECT_EQ(enc->attention_mask, c.mask) << c.top;
  }
}

TEST(Tokenizer, TemplateProcessingAndNoPostProcessor) {
  const std::string tmpl = R"({"type": "TemplateProcessing",
      "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 1}},
                 {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
      "pair": [],
      "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                         "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}})";
  auto tk = Tokenizer::from_json(definition("", tmpl));
  ASSERT_TRUE(tk) << tk.error().message;
  auto enc = tk->encode("ab e");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ids, (std::vector<std::int64_t>{2, 4, 6, 7, 3}));
  EXPECT_EQ(enc->type_ids, (std::vector<std::int64_t>{0, 1, 1, 1, 0}));
  auto plain = tk->encode("ab e", /*add_special_tokens=*/false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ids, (std::vector<std::int64_t>{4, 6, 7}));

  auto bare = Tokenizer::from_json(definition("", "null"));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->encode("a")->ids, (std::vector<std::int64_t>{4}));
}

TEST(Tokenizer, RefusesDefinitionsItCannotHonour) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{not json", "parse error"},
      {"[]", "not a JSON object"},
      {R"({"model": {"type": "BPE", "vocab": {"a": 0}}})", "unsupported model type BPE"},
      {R"({"model": {"type": "WordPiece", "vocab": {}}})", "no vocabulary"},
      {R"({"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}}})", "[UNK] is not in the vocabulary"},
      {R"({"normalizer": {"type": "NFKC"}, "model": {"type": "WordPiece", "vocab": {"[UNK]": 0}}})",
       "unsupported normalizer type NFKC"},
      {R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": {"type": "WordPiece", "vocab": {"[UNK]": 0}}})",
       "unsupported pre_tokenizer type ByteLevel"},
  };
  for (const auto& [text, expected] : cases) {
    auto tk = Tokenizer::from_json(text);
    ASSERT_FALSE(tk) << text;
    EXPECT_NE(tk.error().message.find(expected), std::string::npos) << tk.error().message;
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("/nonexistent/tokenizer.json"), std::string::npos);
}
