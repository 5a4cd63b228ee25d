// Chunking, byte for byte: the table of edge cases and a property test on generated text.
#include "vault/chunking.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "support/test_env.h"
#include "util/utf8.h"

namespace zembra::vault {
namespace {

using test::repeat;

using Chunks = std::vector<std::string>;

// `n` bytes of words ("wwww " ...) ending in a letter.
std::string words_of_size(std::size_t n, char letter = 'w') {
  std::string out;
  while (out.size() < n) out += (out.size() % 10 == 9) ? ' ' : letter;
  out.resize(n);
  if (out.back() == ' ') out.back() = letter;
  return out;
}

// The overlap rule, written out for the expected values: the tail from byte n - 200 (moved to a
// character boundary), after its first space.
std::string tail_after_space(const std::string& s) {
  if (s.size() <= CHUNK_OVERLAP_BYTES) return s;
  std::size_t start = s.size() - CHUNK_OVERLAP_BYTES;
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) ++start;
  std::string tail = s.substr(start);
  if (auto sp = tail.find(' '); sp != std::string::npos) tail = tail.substr(sp + 1);
  return tail;
}

// The chunker as it was before it became a single pass (units collected in a list, per-character UTF-8
// decoding, the buffer copied at every cut): the reference the single pass must match byte for byte.
namespace reference {

void split_sentences(std::string_view paragraph, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    std::string_view s = utf8::trim(paragraph.substr(start, end - start));
    if (!s.empty()) out.push_back(s);
    start = end;
  };
  for (std::size_t i = 0; i < paragraph.size(); ++i) {
    const char c = paragraph[i];
    if (c != '.' && c != '!' && c != '?') continue;
    if (i + 1 == paragraph.size() || paragraph[i + 1] == ' ' || paragraph[i + 1] == '\n') emit(i + 1);
  }
  if (start < paragraph.size()) emit(paragraph.size());
}

Chunks split_long_sentence(std::string_view sentence) {
  Chunks pieces;
  std::string buffer;
  for (std::string_view word : utf8::split_white_space(sentence)) {
    if (buffer.empty()) {
      buffer.append(word);
    } else if (buffer.size() + 1 + word.size() <= CHUNK_MAX_BYTES) {
      buffer += ' ';
      buffer.append(word);
    } else {
      pieces.emplace_back(utf8::trim(buffer));
      buffer.assign(word);
    }
  }
  if (std::string_view rest = utf8::trim(buffer); !rest.empty()) pieces.emplace_back(rest);
  return pieces;
}

std::vector<std::string_view> units_of(std::string_view text, std::deque<std::string>& pieces) {
  std::vector<std::string_view> units;
  std::vector<std::string_view> sentences;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = utf8::trim(text.substr(start, end - start));
    start = end + 2;
    if (paragraph.empty()) continue;
    if (paragraph.size() <= CHUNK_MAX_BYTES) {
      units.push_back(paragraph);
      continue;
    }
    sentences.clear();
    split_sentences(paragraph, sentences);
    for (std::string_view s : sentences) {
      if (s.size() <= CHUNK_MAX_BYTES) {
        units.push_back(s);
      } else {
        for (std::string& piece : split_long_sentence(s)) units.push_back(pieces.emplace_back(std::move(piece)));
      }
    }
  }
  return units;
}

Chunks chunk_text(std::string_view text) {
  Chunks chunks;
  std::deque<std::string> pieces;
  std::string buffer;
  for (std::string_view unit : units_of(text, pieces)) {
    if (buffer.empty()) {
      buffer.assign(unit);
    } else if (buffer.size() + 1 + unit.size() <= CHUNK_MAX_BYTES) {
      buffer += '\n';
      buffer += unit;
    } else {
      chunks.emplace_back(utf8::trim(buffer));
      buffer = tail_after_space(buffer);
      if (!buffer.empty()) buffer += '\n';
      buffer += unit;
    }
  }
  if (std::string_view rest = utf8::trim(buffer); !rest.empty()) chunks.emplace_back(rest);
  return chunks;
}

}  // namespace reference

TEST(ChunkText, EdgeCases) {
  const std::string p1500a = words_of_size(1500, 'a'), p1500b = words_of_size(1500, 'b');
  const std::string p1900 = words_of_size(1900, 'c');
  const std::string p147 = words_of_size(147, 'd'), p148 = words_of_size(148, 'd');
  const std::string s1000 = words_of_size(999, 'e') + ".";
  const std::string s1047 = words_of_size(1047, 'f'), s1048 = words_of_size(1048, 'f');
  const std::string word3000 = repeat("z", 3000);
  const std::string cyr = repeat("\xD0\xB6", 749) + "x";  // 1499 bytes: byte 1299 is inside a letter
  const std::string cjk = repeat("\xE4\xB8\xAD", 500);    // 1500 bytes: byte 1300 is inside a character
  // 103 sentences of 20 bytes and their spaces: 2162 bytes, so the paragraph is cut into sentences, and
  // they fill the first chunk up to 97 of them (97 * 21 - 1 = 2036 bytes).
  const std::string version = repeat("Version 3.14 is out. ", 103);
  const std::string sentence = "Version 3.14 is out.";
  const std::string first = repeat(sentence + "\n", 96) + sentence;

  struct Case {
    std::string name;
    std::string text;
    Chunks want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"only white space", " \n\n\t \n\r\n\xC2\xA0\n\n", {}},
      {"two paragraphs join with one line feed", "Hello\n\nWorld", {"Hello\nWorld"}},
      {"three line feeds", "a\n\n\nb", {"a\nb"}},
      {"four line feeds", "a\n\n\n\nb", {"a\nb"}},
      {"single line feeds stay", "one\ntwo\nthree", {"one\ntwo\nthree"}},
      {"CRLF CRLF is no paragraph break", "a\r\n\r\nb", {"a\r\n\r\nb"}},
      {"pieces are trimmed of Unicode white space", "\xE3\x80\x80 x \xE2\x80\x83\n\n\ty", {"x\ny"}},
      {"two paragraphs of 1500 bytes", p1500a + "\n\n" + p1500b, {p1500a, tail_after_space(p1500a) + "\n" + p1500b}},
      {"1900 + 1 + 147 fits", p1900 + "\n\n" + p147, {p1900 + "\n" + p147}},
      {"1900 + 1 + 148 does not", p1900 + "\n\n" + p148, {p1900, tail_after_space(p1900) + "\n" + p148}},
      {"a paragraph of 2048 bytes is one unit", s1000 + " " + s1047, {s1000 + " " + s1047}},
      {"a paragraph of 2049 bytes is cut into sentences", s1000 + " " + s1048,
       {s1000, tail_after_space(s1000) + "\n" + s1048}},
      {"a full stop before a digit ends no sentence", version,
       {first, tail_after_space(first) + "\n" + repeat(sentence + "\n", 5) + sentence}},
      {"a word of 3000 bytes stays whole", word3000, {word3000}},
      {"a short chunk is repeated whole", "short\n\n" + word3000, {"short", "short\n" + word3000}},
      {"Cyrillic overlap starts on a character boundary", cyr + "\n\n" + p1500b,
       {cyr, cyr.substr(1300) + "\n" + p1500b}},
      {"CJK overlap starts on a character boundary", cjk + "\n\n" + p1500b, {cjk, cjk.substr(1302) + "\n" + p1500b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_text(c.text), c.want);
  }
}

TEST(ChunkText, LongParagraphsAreCutAtSentenceEndsOnly) {
  // ". " and ".\n" end a sentence; ".\r", ".)" and a tab after the stop do not.
  std::string paragraph;
  for (int i = 0; paragraph.size() <= 2200; ++i) paragraph += "Step " + std::to_string(i) + ".\rsee (this.) then.\tgo! ";
  paragraph += "last?";
  const Chunks chunks = chunk_text(paragraph);
  ASSERT_EQ(chunks.size(), 2u);
  // Each sentence ends at "go!" (followed by a space) or at the end; they are joined by line feeds.
  for (const std::string& chunk : chunks) {
    std::size_t start = 0;
    for (std::size_t nl = chunk.find('\n'); nl != std::string::npos; start = nl + 1, nl = chunk.find('\n', start)) {
      const std::string line = chunk.substr(start, nl - start);
      if (start == 0 && &chunk != &chunks[0]) continue;  // the overlap: the end of a sentence
      EXPECT_TRUE(line.starts_with("Step ")) << line;
      EXPECT_TRUE(line.ends_with(".\rsee (this.) then.\tgo!")) << line;
    }
  }
  EXPECT_TRUE(chunks[1].ends_with("go!\nlast?"));
}

TEST(ChunkText, ASentenceWithoutStopsIsSplitIntoWordPieces) {
  // 5000 bytes of words separated by single spaces, line feeds and runs of blanks.
  std::string sentence;
  std::vector<std::string> words;
  for (int i = 0; sentence.size() < 5000; ++i) {
    words.push_back("w" + std::to_string(i));
    sentence += words.back() + (i % 3 == 0 ? "\n" : (i % 3 == 1 ? "  \t" : " "));
  }
  const Chunks pieces = split_long_sentence(sentence);
  ASSERT_GE(pieces.size(), 3u);
  std::string joined;
  for (const std::string& p : pieces) {
    EXPECT_LE(p.size(), CHUNK_MAX_BYTES);
    EXPECT_EQ(p.find_first_of("\n\t"), std::string::npos);
    EXPECT_EQ(p.find("  "), std::string::npos);
    joined += (joined.empty() ? "" : " ") + p;
  }
  std::string want;
  for (const std::string& w : words) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(joined, want);
  // A full piece is only closed when the next word would not fit.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string next_word = pieces[i + 1].substr(0, pieces[i + 1].find(' '));
    EXPECT_GT(pieces[i].size() + 1 + next_word.size(), CHUNK_MAX_BYTES);
  }
  // A single word longer than the limit stays whole.
  EXPECT_EQ(split_long_sentence("a " + repeat("q", 2100) + " b"), (Chunks{"a", repeat("q", 2100), "b"}));
}

// Property: on generated text of mixed scripts, paragraph sizes and sentence shapes, every chunk is
// valid UTF-8, within the size bound, and the words come back in order once each chunk's overlap (a
// tail of the chunk before it) is taken off.
TEST(ChunkText, PropertiesOnGeneratedText) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> alphabets = {"abcdefgh", "\xD0\xB0\xD0\xB1\xD0\xB2\xD0\xB3",
                                              "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 40; ++round) {
    // Every word is unique: a marker "#", its number and letters of one script.
    std::vector<std::string> words;
    std::string text;
    const int paragraphs = 1 + static_cast<int>(rng() % 8);
    for (int p = 0; p < paragraphs; ++p) {
      const std::size_t target = std::vector<std::size_t>{40, 900, 1900, 2100, 5000}[rng() % 5];
      std::string para;
      while (para.size() < target) {
        std::string w = "#" + std::to_string(words.size());
        const std::string& abc = alphabets[rng() % alphabets.size()];
        const int letters = rng() % 50 == 0 ? 2200 : 1 + static_cast<int>(rng() % 8);
        for (int k = 0; k < letters; ++k) {
          std::size_t pos = 0, n = 0;
          const std::size_t pick = rng() % utf8::char_count(abc);
          for (std::size_t c = 0; c <= pick; ++c) {
            n = utf8::first_char(std::string_view(abc).substr(pos)).size;
            if (c < pick) pos += n;
          }
          w += abc.substr(pos, n);
        }
        const int end = static_cast<int>(rng() % 10);
        if (end == 0) w += ".";
        words.push_back(w);
        para += w;
        para += end == 1 ? "\n" : (end == 2 ? "  " : " ");
      }
      text += para + (rng() % 4 == 0 ? "\n\n\n" : "\n\n");
    }

    const Chunks chunks = chunk_text(text);
    std::size_t next = 0;  // index of the next word expected
    std::vector<std::string> previous_words;
    for (const std::string& chunk : chunks) {
      ASSERT_TRUE(utf8::is_valid(chunk));
      ASSERT_FALSE(chunk.empty());
      // Split into words (the chunker only adds line feeds and single spaces).
      std::vector<std::string> cw;
      std::size_t longest = 0;
      for (std::size_t i = 0; i < chunk.size();) {
        std::size_t j = chunk.find_first_of(" \n", i);
        if (j == std::string::npos) j = chunk.size();
        if (j > i) {
          cw.push_back(chunk.substr(i, j - i));
          longest = std::max(longest, j - i);
        }
        i = j + 1;
      }
      ASSERT_LE(chunk.size(), CHUNK_OVERLAP_BYTES + 1 + std::max(CHUNK_MAX_BYTES, longest));
      // The overlap: every word before the first one that is new.
      std::size_t k = 0;
      while (k < cw.size() && !(next < words.size() && cw[k] == words[next])) ++k;
      ASSERT_LT(k, cw.size()) << "a chunk with nothing new";
      // Those words are the end of the previous chunk (the first may be the end of a longer word).
      ASSERT_LE(k, previous_words.size());
      for (std::size_t i = 0; i < k; ++i) {
        const std::string& was = previous_words[previous_words.size() - k + i];
        if (i == 0) {
          ASSERT_TRUE(was.ends_with(cw[i])) << was << " / " << cw[i];
        } else {
          ASSERT_EQ(was, cw[i]);
        }
      }
      for (; k < cw.size(); ++k, ++next) {
        ASSERT_LT(next, words.size());
        ASSERT_EQ(cw[k], words[next]);
      }
      previous_words = cw;
    }
    EXPECT_EQ(next, words.size());
  }
}

// The single pass against the reference on generated text that mixes what each step looks at: paragraph
// breaks of two to four line feeds and CR LF, sentence stops before a space, a line feed, a tab or a
// letter, ASCII and Unicode white space at the edges of every piece (no-break space, ideographic space,
// line separator), ill-formed bytes, words in four scripts, sentences without stops longer than a chunk,
// words longer than a chunk, and paragraphs from a few bytes to many chunks long.
TEST(ChunkText, SamePiecesAsTheReferenceOnVariedText) {
  std::mt19937 rng(47);
  const std::vector<std::string> letters = {"a", "Z", "7", "\xD0\xB6", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
                                            "\xFF", "\xE4\xB8", "\xC3"};
  const std::vector<std::string> blanks = {" ", "  ", "\t", "\n", "\r\n", "\xC2\xA0", "\xE3\x80\x80",
                                           "\xE2\x80\xA8", " \xE3\x80\x80 "};
  const std::vector<std::string> stops = {".", "!", "?", ".)", "...", ""};
  const std::vector<std::string> breaks = {"\n\n", "\n\n\n", "\n\n\n\n", "\r\n\r\n", "\n \n", "\n\n\xC2\xA0"};
  auto pick = [&](const std::vector<std::string>& from) -> const std::string& { return from[rng() % from.size()]; };
  std::size_t compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    if (rng() % 3 == 0) text += pick(blanks);
    const int paragraphs = 1 + static_cast<int>(rng() % 12);
    const bool no_stops = rng() % 5 == 0;
    for (int p = 0; p < paragraphs; ++p) {
      const std::size_t target = std::vector<std::size_t>{3, 200, 1500, 2047, 2048, 2049, 2300, 7000, 30000}[rng() % 9];
      std::string para;
      while (para.size() < target) {
        const int n = rng() % 80 == 0 ? 2100 : 1 + static_cast<int>(rng() % 9);
        for (int k = 0; k < n; ++k) para += pick(letters);
        if (!no_stops && rng() % 6 == 0) para += pick(stops);
        para += pick(blanks);
      }
      if (rng() % 2 == 0) para += pick(blanks);
      text += para;
      if (p + 1 < paragraphs) text += pick(breaks);
    }
    if (rng() % 3 == 0) text += pick(blanks);
    SCOPED_TRACE(round);
    const Chunks want = reference::chunk_text(text);
    ASSERT_EQ(chunk_text(text), want);
    compared += want.size();
  }
  EXPECT_GT(compared, 1000u);  // the corpus reaches past single chunks
  for (const std::string& sentence : {std::string("a\xE3\x80\x80") + repeat("b ", 1500) + "\xFF\xC2\xA0" "c",
                                      repeat("\xD0\xB6\xE2\x80\xA8", 900), repeat("w\t", 1100)})
    EXPECT_EQ(split_long_sentence(sentence), reference::split_long_sentence(sentence));
}

}  // namespace
}  // namespace zembra::vault
