/*
 * Turns text into the token ids, type ids and attention mask a BERT-style encoder takes, following
 * a JSON tokenizer definition. from_json() reads the definition into a Tokenizer and rejects
 * component types it cannot reproduce. encode() first cuts out added tokens found in the raw text
 * and sends the stretches between them through encode_plain(), which decodes, normalises, splits
 * into words and looks up word pieces. Truncation, the template's special tokens and padding
 * follow in that order, because each depends on the length left by the step before. The encoding
 * methods are const and keep their scratch buffers per thread.
 */
#include "embed/tokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include <fmt/format.h>
#include <cctype>

namespace zembra::vault_engine::embeddings {
namespace {

using json = nlohmann::json;

// Produces one element per code point. The byte count is an upper bound for that number, so the
// reservation is enough for the whole string.
void decode_utf8(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    // Advances i past the sequence it read, even a malformed one, so the loop ends. Malformed
    // input yields a negative c, stored as U+FFFD, which normalize_into() drops when text cleaning
    // is on.
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::uint8_t buf[4];
  int32_t len = 0;
  // The unsafe macro checks neither the code point nor the space. Four bytes hold the longest
  // UTF-8 sequence; "€" (U+20AC), for example, takes three.
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

// Whitespace as the BERT rules see it: tab, newline, carriage return and every White_Space character.
bool is_whitespace(char32_t c) {
  if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r') return true;
  // The remaining ASCII characters are not whitespace here, including vertical tab and form feed.
  // With text cleaning on, is_control() has those two dropped.
  if (c < 0x80) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// Control characters to drop: every "Other" category (Cc, Cf, Cs, Co, Cn) except tab, newline, return.
bool is_control(char32_t c) {
  // Must come before the range test below, which would otherwise count these three as controls and
  // join the words on either side of them.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

// ASCII punctuation (which includes symbols like $ + < = > ^ ` | ~) and every Unicode punctuation category.
bool is_punctuation(char32_t c) {
  // The ASCII ranges are spelled out because u_ispunct() covers the punctuation categories alone
  // and would miss symbols such as "$" and "+".
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return u_ispunct(static_cast<UChar32>(c));
}

// The CJK Unified Ideographs blocks (and their extensions and compatibility forms).
bool is_cjk(char32_t c) {
  // Kana and Hangul lie outside these ranges, so they are not split character by character as
  // ideographs are.
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Canonical decomposition with the non-spacing marks removed ("é" -> "e").
void strip_accents(std::u32string& s) {
  // ASCII text has nothing to decompose and no marks to remove, so it skips the conversion to
  // UTF-16 and back.
  if (std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; })) return;
  UErrorCode err = U_ZERO_ERROR;
  // ICU owns this shared instance, so it is not deleted here.
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return;
  icu::UnicodeString u = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()),
                                                       static_cast<int32_t>(s.size()));
  icu::UnicodeString d = nfd->normalize(u, err);
  if (U_FAILURE(err)) return;
  // Cleared only once normalisation has succeeded; the failure returns above leave the text as it
  // was.
  s.clear();
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    // A character outside the basic plane takes two UTF-16 units, so the step is 1 or 2.
    i += U16_LENGTH(c);
    // "é" has become "e" followed by U+0301 at this point, and the second is dropped as a
    // non-spacing mark. Spacing marks have another category and stay.
    if (u_charType(c) != U_NON_SPACING_MARK) s.push_back(static_cast<char32_t>(c));
  }
}

// Full (context-free) lower-case mapping of each character: "İ" becomes "i̇", "Σ" becomes "σ".
void lowercase(std::u32string& s) {
  // The first pass lowers ASCII letters in place and notes whether anything else occurs. Pure
  // ASCII text ends there, without a second buffer.
  bool ascii = true;
  for (char32_t& c : s) {
    if (c < 0x80) {
      if (c >= U'A' && c <= U'Z') c += 32;
    } else {
      ascii = false;
    }
  }
  if (ascii) return;
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(c);
      continue;
    }
    // Each character is converted on its own, so the result cannot depend on its neighbours: a "Σ"
    // at the end of a word becomes "σ", not the final form "ς".
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t m = u_strToLower(dst, 8, src, n, "", &err);
    // If the mapping fails or does not fit, the character is kept unchanged instead of being lost.
    if (U_FAILURE(err) || m > 8) {
      out.push_back(c);
      continue;
    }
    // One character may map to several: "İ" gives "i" and U+0307, so the output can be longer than
    // the input.
    for (int32_t i = 0; i < m;) {
      UChar32 l;
      U16_NEXT(dst, i, m, l);
      out.push_back(static_cast<char32_t>(l));
    }
  }
  s.swap(out);
}

// A definition problem found while reading the file; caught in from_json and returned as an error.
struct BadDefinition {
  std::string message;
};

// An explicit JSON null counts as a missing member, and so does looking in something that is not
// an object. The pointer refers into obj and is valid while that document lives.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return (it == obj.end() || it->is_null()) ? nullptr : &*it;
}

// A missing or null flag takes the default, but a value of another type is an error, so a misspelt
// setting does not silently change the tokens.
bool flag(const json& obj, const char* key, bool dflt) {
  const json* v = member(obj, key);
  if (!v) return dflt;
  if (!v->is_boolean()) throw BadDefinition{fmt::format("\"{}\" must be true or false", key)};
  return v->get<bool>();
}

std::string type_of(const json& obj) {
  const json* t = member(obj, "type");
  if (!t || !t->is_string()) throw BadDefinition{"a component has no \"type\""};
  return t->get<std::string>();
}

}  // namespace

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}", path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return from_json(ss.str());
}

// Fills a local Tokenizer and returns it only when the whole definition was accepted. Errors
// travel as exceptions inside the try block and leave as failed results, so a half-filled
// tokenizer does not reach the caller.
Result<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  Tokenizer t;
  try {
    json doc = json::parse(json_text);
    if (!doc.is_object()) throw BadDefinition{"the definition is not a JSON object"};

    // Model: WordPiece with its vocabulary.
    const json* model = member(doc, "model");
    if (!model || !model->is_object()) throw BadDefinition{"no \"model\""};
    // A model without a type is taken as WordPiece. A type that is not a string makes get() throw,
    // which ends in the second handler below.
    if (const json* ty = member(*model, "type"); ty && ty->get<std::string>() != "WordPiece")
      throw BadDefinition{fmt::format("unsupported model type {}", ty->get<std::string>())};
    const json* vocab = member(*model, "vocab");
    if (!vocab || !vocab->is_object() || vocab->empty()) throw BadDefinition{"the model has no vocabulary"};
    t.vocab_.reserve(vocab->size());
    for (auto it = vocab->begin(); it != vocab->end(); ++it) {
      if (!it.value().is_number_integer()) throw BadDefinition{fmt::format("token {} has no integer id", it.key())};
      t.vocab_.emplace(it.key(), it.value().get<std::int64_t>());
    }
    std::string unk = "[UNK]";
    if (const json* u = member(*model, "unk_token")) unk = u->get<std::string>();
    auto unk_it = t.vocab_.find(unk);
    // word_piece() falls back on this id for words it cannot build, so a vocabulary without the
    // token is refused at load time.
    if (unk_it == t.vocab_.end()) throw BadDefinition{fmt::format("unknown-word token {} is not in the vocabulary", unk)};
    t.unk_id_ = unk_it->second;
    if (const json* p = member(*model, "continuing_subword_prefix")) t.prefix_ = p->get<std::string>();
    if (const json* m = member(*model, "max_input_chars_per_word")) t.max_chars_per_word_ = m->get<std::size_t>();

    // Normaliser and pre-tokeniser.
    if (const json* n = member(doc, "normalizer")) {
      std::string ty = type_of(*n);
      if (ty != "BertNormalizer") throw BadDefinition{fmt::format("unsupported normalizer type {}", ty)};
      // Switches on the steps of normalize_into(). Without a normalizer in the file the four flags
      // below have no effect there.
      t.normalizer_ = true;
      t.clean_text_ = flag(*n, "clean_text", true);
      t.chinese_chars_ = flag(*n, "handle_chinese_chars", true);
      t.lowercase_ = flag(*n, "lowercase", true);
      t.strip_accents_ = flag(*n, "strip_accents", t.lowercase_);  // unset: follows lower-casing
    }
    if (const json* p = member(doc, "pre_tokenizer")) {
      std::string ty = type_of(*p);
      if (ty != "BertPreTokenizer") throw BadDefinition{fmt::format("unsupported pre_tokenizer type {}", ty)};
      t.pre_tokenizer_ = true;
    }

    // Added tokens are matched in the raw text before anything else.
    if (const json* added = member(doc, "added_tokens")) {
      for (const json& a : *added) {
        Special sp;
        sp.content = a.at("content").get<std::string>();
        sp.id = a.at("id").get<std::int64_t>();
        sp.single_word = flag(a, "single_word", false);
        // An empty token would be found at every position without moving encode() forward, so its
        // loop would not end.
        if (!sp.content.empty()) t.added_.push_back(std::move(sp));
      }
      // Puts longer tokens first, which encode() relies on when two start at the same place. The
      // stable sort keeps the file's order among tokens of equal length.
      std::stable_sort(t.added_.begin(), t.added_.end(),
                       [](const Special& a, const Special& b) { return a.content.size() > b.content.size(); });
    }

    // Post-processor: the template for one sequence.
    if (const json* pp = member(doc, "post_processor")) {
      std::string ty = type_of(*pp);
      if (ty == "TemplateProcessing") {
        const json& specials = pp->at("special_tokens");
        // The pieces keep their order, which encode() replays. A typical template is a start
        // token, the sequence and an end token.
        for (const json& item : pp->at("single")) {
          TemplatePiece piece;
          if (const json* seq = member(item, "Sequence")) {
            piece.is_sequence = true;
            piece.type_id = seq->value("type_id", 0);
          } else if (const json* sp = member(item, "SpecialToken")) {
            std::string id = sp->at("id").get<std::string>();
            auto found = specials.find(id);
            // A template may name only tokens defined in the same post-processor, because the ids
            // come from that table and not from the vocabulary.
            if (found == specials.end()) throw BadDefinition{fmt::format("special token {} is not defined", id)};
            piece.ids = found->at("ids").get<std::vector<std::int64_t>>();
            piece.type_id = sp->value("type_id", 0);
          } else {
            throw BadDefinition{"unsupported template piece"};
          }
          t.single_.push_back(std::move(piece));
        }
      } else if (ty == "BertProcessing" || ty == "RobertaProcessing") {
        TemplatePiece cls, seq, sep;
        // "cls" and "sep" are pairs of token text and id, so element 1 is the id. The resulting
        // three pieces take the same path through encode() as a written template.
        cls.ids = {pp->at("cls").at(1).get<std::int64_t>()};
        seq.is_sequence = true;
        sep.ids = {pp->at("sep").at(1).get<std::int64_t>()};
        t.single_ = {cls, seq, sep};
      } else {
        throw BadDefinition{fmt::format("unsupported post_processor type {}", ty)};
      }
    }

    // Truncation and padding as the file defines them.
    if (const json* tr = member(doc, "truncation")) {
      Truncation trunc;
      trunc.max_length = tr->at("max_length").get<std::size_t>();
      // A direction other than "Left" counts as right, and so does a missing one.
      trunc.left = tr->value("direction", std::string("Right")) == "Left";
      t.truncation_ = trunc;
    }
    if (const json* pd = member(doc, "padding")) {
      Padding pad;
      // The strategy is either a plain name or an object holding "Fixed" with a length. With a
      // name, fixed stays unset and encode() starts from the sequence's own length.
      if (const json* st = member(*pd, "strategy"); st && st->is_object() && st->contains("Fixed"))
        pad.fixed = st->at("Fixed").get<std::size_t>();
      if (const json* m = member(*pd, "pad_to_multiple_of")) pad.multiple_of = m->get<std::size_t>();
      pad.left = pd->value("direction", std::string("Right")) == "Left";
      pad.pad_id = pd->value("pad_id", std::int64_t{0});
      pad.pad_type_id = pd->value("pad_type_id", std::int64_t{0});
      t.padding_ = pad;
    }
  } catch (const BadDefinition& e) {
    return fail(e.message);
  } catch (const json::exception& e) {
    // Covers malformed JSON as well as missing members and wrong value types met by at() and get()
    // above.
    return fail(e.what());
  }
  return t;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// Rewrites one stretch of text from in to out. The two must not share storage, since out is
// cleared before in is read.
void Tokenizer::normalize_into(std::u32string_view in, std::u32string& out) const {
  out.clear();
  out.reserve(in.size() + 8);
  for (char32_t c : in) {
    if (normalizer_ && clean_text_) {
      // Tab, newline and return are not controls for is_control(), so they get past this line and
      // become spaces on the next.
      if (c == 0 || c == 0xFFFD || is_control(c)) continue;
      if (is_whitespace(c)) c = U' ';
    }
    if (normalizer_ && chinese_chars_ && is_cjk(c)) {
      // The spaces make each ideograph a word of its own: "ab中文" later splits into "ab", "中" and
      // "文".
      out.push_back(U' ');
      out.push_back(c);
      out.push_back(U' ');
      continue;
    }
    out.push_back(c);
  }
  // Both steps work on the whole buffer after the character loop. With both on, "É" becomes "E"
  // and then "e".
  if (normalizer_ && strip_accents_) strip_accents(out);
  if (normalizer_ && lowercase_) lowercase(out);
}

namespace {
// Splits normalised text into words: whitespace separates, every punctuation character stands alone.
template <class F>
void for_each_word(std::u32string_view s, bool bert, F&& emit) {
  // The emitted views point into s and need no copy. For "hi, you" the comma at index 2 first
  // closes "hi", then goes out alone; "you" starts at index 4 and is emitted after the loop. With
  // bert false the first word would be "hi,".
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (is_whitespace(c)) {
      if (in_word) emit(s.substr(start, i - start));
      in_word = false;
    } else if (bert && is_punctuation(c)) {
      if (in_word) emit(s.substr(start, i - start));
      emit(s.substr(i, 1));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
  }
  // A word that runs to the end of the text has no separator after it to trigger its output.
  if (in_word) emit(s.substr(start));
}
}  // namespace

// Greedy longest match: takes the longest vocabulary entry at the start of the word, then repeats
// on the rest with the continuation prefix in front. The ids are appended to what the vector
// already holds.
void Tokenizer::word_piece(std::u32string_view word, std::vector<std::int64_t>& ids) const {
  // The limit counts characters, not bytes, and keeps the nested search below from growing with
  // very long words.
  if (word.size() > max_chars_per_word_) {
    ids.push_back(unk_id_);
    return;
  }
  // These buffers are kept per thread to save allocations. They are reset before use, so nothing
  // carries over from one word to the next.
  thread_local std::string utf8;
  thread_local std::vector<std::size_t> offsets;  // byte offset of each character, plus the end
  thread_local std::string piece;
  utf8.clear();
  offsets.clear();
  for (char32_t c : word) {
    // Lets the search shorten a candidate by whole characters without encoding it again: "né"
    // gives the offsets 0, 1 and 3.
    offsets.push_back(utf8.size());
    append_utf8(utf8, c);
  }
  offsets.push_back(utf8.size());

  // Remembers where this word's ids begin, so that a failure removes them and leaves those of
  // earlier words.
  const std::size_t mark = ids.size();
  std::size_t start = 0;
  while (start < word.size()) {
    // With "play" and "##ing" in the vocabulary, no longer match, and "##" as the prefix,
    // "playing" is tried from end 7 down to 4, where "play" matches. The next round starts at 4
    // and finds "##ing" at its first try.
    std::size_t end = word.size();
    std::optional<std::int64_t> found;
    while (end > start) {
      std::string_view sub(utf8.data() + offsets[start], offsets[end] - offsets[start]);
      if (start == 0) {
        found = token_to_id(sub);
      } else {
        piece.assign(prefix_);
        piece.append(sub);
        found = token_to_id(piece);
      }
      if (found) break;
      --end;
    }
    if (!found) {  // one piece cannot be matched: the whole word is unknown
      ids.resize(mark);
      ids.push_back(unk_id_);
      return;
    }
    ids.push_back(*found);
    // A match covers at least one character, so start advances and the loop ends.
    start = end;
  }
}

void Tokenizer::encode_plain(std::string_view text, std::vector<std::int64_t>& ids) const {
  // Reused between calls on the same thread. The word views handed to word_piece() point into
  // norm, which that method does not touch, as it has buffers of its own.
  thread_local std::u32string raw, norm;
  decode_utf8(text, raw);
  normalize_into(raw, norm);
  if (!pre_tokenizer_) {
    // Without a pre-tokeniser the model sees the text split on whitespace only.
    for_each_word(norm, false, [&](std::u32string_view w) { word_piece(w, ids); });
    return;
  }
  for_each_word(norm, true, [&](std::u32string_view w) { word_piece(w, ids); });
}

// Returns the words as encode_plain() would see them, after normalisation but before the
// word-piece lookup. Added tokens get no special treatment here, so "[CLS]" comes apart at its
// brackets when the pre-tokeniser is on.
std::vector<std::string> Tokenizer::pre_tokenize(std::string_view text) const {
  std::u32string raw, norm;
  decode_utf8(text, raw);
  normalize_into(raw, norm);
  std::vector<std::string> words;
  for_each_word(norm, pre_tokenizer_, [&](std::u32string_view w) {
    std::string s;
    for (char32_t c : w) append_utf8(s, c);
    words.push_back(std::move(s));
  });
  return words;
}

namespace {
// Bytes of 0x80 and above belong to multi-byte UTF-8 characters and count as word characters, so a
// single_word token directly beside "é" is not matched. The cast is needed because isalnum() is
// undefined for negative values.
bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }
}  // namespace

Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // 1. Added (special) tokens written in the text itself stand for their own ids; the rest is
  //    normalised, split and cut into word pieces.
  std::vector<std::int64_t> ids;
  // Each round finds the earliest added token from pos on, encodes the text before it and
  // continues behind it. In "a [SEP] b" the token is found at 2, "a " is encoded first, and pos
  // moves to 2 + 5 = 7.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t best = std::string_view::npos;
    const Special* match = nullptr;
    for (const Special& sp : added_) {
      std::size_t from = pos;
      while (true) {
        std::size_t f = text.find(sp.content, from);
        // A hit at or beyond the best position so far cannot win, so the search for this token
        // stops.
        if (f == std::string_view::npos || f >= best) break;
        bool ok = true;
        if (sp.single_word) {
          std::size_t e = f + sp.content.size();
          // A whole-word token needs the edge of the text or a non-word byte on both sides.
          ok = (f == 0 || !is_word_char(text[f - 1])) && (e >= text.size() || !is_word_char(text[e]));
        }
        if (ok) {
          best = f;  // longest first: a shorter token at the same place does not replace it
          match = &sp;
          break;
        }
        // The hit was inside a larger word; a later occurrence of the same token may still
        // qualify.
        from = f + 1;
      }
    }
    if (!match) {
      encode_plain(text.substr(pos), ids);
      break;
    }
    if (best > pos) encode_plain(text.substr(pos, best - pos), ids);
    ids.push_back(match->id);
    pos = best + match->content.size();
  }

  // 2. Truncation leaves room for the template's own tokens.
  std::size_t added = 0;
  if (add_special_tokens)
    for (const auto& p : single_)
      if (!p.is_sequence) added += p.ids.size();
  if (truncation_) {
    // With max_length 128 and two template tokens, 126 ids may stay. The comparison keeps the
    // unsigned subtraction from wrapping when the template alone reaches the limit; room is then
    // 0.
    std::size_t room = truncation_->max_length > added ? truncation_->max_length - added : 0;
    if (ids.size() > room) {
      if (truncation_->left)
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      else
        ids.resize(room);
    }
  }

  // 3. The post-processor's template.
  Encoding enc;
  // Without a template, or when the caller wants no special tokens, the ids go out as they are
  // with type 0.
  if (add_special_tokens && !single_.empty()) {
    for (const auto& p : single_) {
      const auto& src = p.is_sequence ? ids : p.ids;
      enc.ids.insert(enc.ids.end(), src.begin(), src.end());
      enc.type_ids.insert(enc.type_ids.end(), src.size(), p.type_id);
    }
  } else {
    enc.ids = std::move(ids);
    enc.type_ids.assign(enc.ids.size(), 0);
  }
  // Set before padding so that real tokens, special ones included, get 1 and the padding added
  // below gets 0.
  enc.attention_mask.assign(enc.ids.size(), 1);

  // 4. Padding.
  if (padding_) {
    // A fixed length shorter than the sequence does not cut it; the test further down then finds
    // nothing to add.
    std::size_t target = padding_->fixed.value_or(enc.ids.size());
    // Rounds up to the next multiple: 10 ids with a multiple of 8 leave a remainder of 2, so 6 are
    // added to reach 16. The test for zero comes first because the remainder would otherwise
    // divide by it.
    if (padding_->multiple_of > 0 && target % padding_->multiple_of != 0)
      target += padding_->multiple_of - target % padding_->multiple_of;
    if (target > enc.ids.size()) {
      std::size_t extra = target - enc.ids.size();
      // The three vectors grow by the same amount on the same side, so that index i keeps
      // describing one token in each of them.
      auto pad = [&](std::vector<std::int64_t>& v, std::int64_t value) {
        if (padding_->left)
          v.insert(v.begin(), extra, value);
        else
          v.insert(v.end(), extra, value);
      };
      pad(enc.ids, padding_->pad_id);
      pad(enc.type_ids, padding_->pad_type_id);
      pad(enc.attention_mask, 0);
    }
  }
  return enc;
}

}  // namespace zembra::vault_engine::embeddings
