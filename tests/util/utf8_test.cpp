// The shared Unicode rules: characters are scalar values, white space is the White_Space property,
// lower-casing is the full root-locale mapping, and ill-formed bytes never crash and are never cut into.
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace utf8 = zembra::utf8;

namespace {

using zembra::test::repeat;

TEST(Utf8Rules, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                     U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'})
    EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  // Zero-width space, BOM and the Mongolian vowel separator are not White_Space.
  for (char32_t c : {U'a', U'\u200b', U'\ufeff', U'\u180e', U'_', U'\0'})
    EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
}

TEST(Utf8Rules, AlphanumericIsAlphabeticOrNumeric) {
  for (char32_t c : {U'a', U'Z', U'7', U'\u00ef' /* ï */, U'\u6771' /* 東 */, U'\u00bd' /* ½ */,
                     U'\u2167' /* Ⅷ */, U'\u0663' /* Arabic-Indic 3 */, U'\u0345' /* alphabetic mark */})
    EXPECT_TRUE(utf8::is_alphanumeric(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U' ', U'\'', U'?', U'_', U'-', U'\u2014', U'\U0001F600', U'\u0301' /* combining acute */})
    EXPECT_FALSE(utf8::is_alphanumeric(c)) << static_cast<unsigned>(c);
}

TEST(Utf8Rules, CountsScalarValuesAndIllFormedSequencesAsOneEach) {
  struct Case {
    std::string text;
    std::size_t chars;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"na\u00efve", 5},
      {"\u6771\u4eac", 2},
      {"\U0001F600!", 2},
      {"\xff", 1},
      {"a\xe2\x82", 2},          // a truncated three-byte sequence is one character
      {"\xe2\x82\xe2\x82\xac", 2},  // a broken one, then the euro sign
      {"\xed\xa0\x80", 3},        // a surrogate: three ill-formed bytes
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::char_count(c.text), c.chars) << c.text;
}

TEST(Utf8Rules, FloorCharBoundaryNeverLandsInsideASequence) {
  const std::string text = "a\u00e9\u6771\U0001F600";  // 1 + 2 + 3 + 4 bytes
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
  for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(utf8::floor_char_boundary(text, i), expected[i]) << i;
  // Lone continuation bytes are characters of their own; a truncated sequence is one character.
  EXPECT_EQ(utf8::floor_char_boundary("\x80\x80\x80\x80\x80", 4), 4u);
  EXPECT_EQ(utf8::floor_char_boundary("\xe2\x82" "a", 1), 0u);
  EXPECT_EQ(utf8::floor_char_boundary("\xe2\x82" "a", 2), 2u);
}

TEST(Utf8Rules, SplitsAtRunsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string_view> words;
  } cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"a\u00a0b\u3000c\u2028d", {"a", "b", "c", "d"}},
      {"x\u200by", {"x\u200by"}},  // zero-width space is not white space
      {"\xff \xfe", {"\xff", "\xfe"}},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::split_white_space(c.text), c.words) << c.text;
  EXPECT_EQ(utf8::remove_white_space(" a\u00a0b \u3000c\t"), "abc");
}

TEST(Utf8Rules, TrimUsesWhiteSpaceAndKeepsIllFormedBytes) {
  EXPECT_EQ(utf8::trim("\u3000 hi \u00a0\n"), "hi");
  EXPECT_EQ(utf8::trim(" \xe2\x82 "), "\xe2\x82");
  EXPECT_EQ(utf8::trim("\u2003"), "");
  EXPECT_EQ(utf8::trim(""), "");
}

TEST(Utf8Rules, LowerCaseIsTheFullRootMapping) {
  struct Case {
    std::string text, lower;
  } cases[] = {
      {"HELLO World", "hello world"},
      {"\u0130stanbul", "i\u0307stanbul"},              // İ: full mapping, no Turkish rule
      {"TITLE", "title"},                               // I stays i (no dotless ı)
      {"\u039f\u0394\u03a5\u03a3\u03a3\u0395\u038e\u03a3", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2"},  // final sigma
      {"\u00c9COLE", "\u00e9cole"},
      {"[SYSTEM]", "[system]"},
      {"A\xff" "B", "a\xff" "b"},                       // ill-formed bytes pass through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::to_lower(c.text), c.lower) << c.text;
}

TEST(Utf8Rules, FirstCharsCutsOnCharacterBoundaries) {
  const std::string emoji_at_200 = repeat("a", 199) + "\U0001F600" + "tail";
  EXPECT_EQ(utf8::first_chars(emoji_at_200, 200), repeat("a", 199) + "\U0001F600");
  const std::string e9000 = repeat("\u00e9", 9000);
  EXPECT_EQ(utf8::char_count(utf8::first_chars(e9000, 8192)), 8192u);
  EXPECT_EQ(utf8::first_chars(e9000, 8192).size(), 2u * 8192);
  EXPECT_EQ(utf8::first_chars("a\xe2\x82" "b", 2), "a\xe2\x82");
}

}  // namespace
