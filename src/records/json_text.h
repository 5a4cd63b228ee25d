#pragma once
// Streaming, position-tracking JSON reader over UTF-8 text (a pull cursor). Record and kind readers
// (record.h) drive it; most code never touches it directly.
//
// Errors carry " at line L column C" (both from 1): a fault in a value already read names the last
// character of that value; a fault at a character not yet read (trailing characters, an unexpected
// character) names that character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::records {

// The JSON kind of the next value.
enum class JsonType { Null, Bool, Number, String, Array, Object };

// A JSON number as read: an integer without fraction or exponent that fits 64 bits (Unsigned for
// values >= 0, Negative below 0), or anything else as a 64-bit float.
struct Number {
  enum Kind { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string_view text;  // the number's own spelling (text reader only; empty otherwise)
};

// At most this many arrays and objects may stand inside one another while values are read
// (skipped values of undeclared keys are exempt).
inline constexpr int kMaxDepth = 127;

class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : s_(text) {}

  static constexpr bool has_positions = true;

  // Kind of the next value (skips whitespace). Fails at the end of input or on a character that
  // starts no value.
  Result<JsonType> peek_type();
  Result<void> read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  // The string's text; `view` points into the input when no escape was present, else into `scratch`.
  Result<void> read_string(std::string_view& view, std::string& scratch);

  Result<void> begin_array();  // consumes "[" (the next value must be an array); counts depth
  // Before each element: true when one follows (its value is next), false when "]" was consumed.
  Result<bool> next_element();
  // After the last field of a record read in array form: "]" must follow, else "trailing characters"
  // at the first extra element.
  Result<void> end_record_array(std::size_t read);

  Result<void> begin_object();  // consumes "{"; counts depth
  // Before each member: true with the key (the ":" consumed, the value next), false when "}" was consumed.
  Result<bool> next_key(std::string_view& key, std::string& scratch);

  // Skips the next value whole, checking that it is well-formed; iterative, so nesting depth costs heap
  // bytes, never stack, and is not limited.
  Result<void> skip_value();
  // Describes the next value, reading it (for "invalid type: {}, expected {}"); the position of a
  // following error() is then its last character (the opening bracket for arrays and objects).
  Result<std::string> describe_next();
  // Only whitespace may follow the top-level value.
  Result<void> finish();

  // Failure texts with the position suffix.
  Error error(std::string_view message) const;          // at the last character read
  Error error_at_next(std::string_view message) const;  // at the next character
  Error error_at_key(std::string_view message) const;   // at the last key read by next_key

  std::size_t offset() const { return i_; }

 private:
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') ++i_;
      else break;
    }
  }
  Error error_at_index(std::size_t index, std::string_view message) const;
  Error eof(std::string_view what) const;
  Result<void> scan_string(std::string_view& view, std::string& scratch, bool keep);
  Result<void> scan_number(Number* out);
  Result<void> literal(std::string_view word);
  Result<void> enter();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  bool first_ = false;  // the container just opened has had no element yet
};

// Descriptions of found values in "invalid type" texts: integer `5`, floating point `3.5`, string "a".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// "line L column C" of the character before `index` (the last one read when `index` is the cursor).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 0;
};
TextPosition position_of(std::string_view text, std::size_t index);

}  // namespace zembra::records
