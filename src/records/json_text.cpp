/*
 * Pulls typed values out of JSON text in one forward pass, checking syntax on the way and building
 * no tree. The reading methods share the index i_ and leave it just behind what they consumed. A
 * container is opened with begin_array or begin_object, then walked with next_element or next_key
 * until that returns false, the caller consuming one value after each true. depth_ and first_
 * carry the container state between these calls. A failure returns an Error with line and column
 * and does not rewind the cursor.
 */
#include "records/json_text.h"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "records/json_writer.h"
#include "util/utf8.h"

namespace zembra::records {

// No line count is kept while reading, so the text is rescanned from its start for each position.
// The column is the number of bytes between the last newline and index; an index just past a
// newline gives the next line with column 0.
TextPosition position_of(std::string_view text, std::size_t index) {
  if (index > text.size()) index = text.size();
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++p.line;
      line_start = k + 1;
    }
  }
  p.column = index - line_start;
  return p;
}

Error TextCursor::error_at_index(std::size_t index, std::string_view message) const {
  TextPosition p = position_of(s_, index);
  return Error(fmt::format("{} at line {} column {}", message, p.line, p.column));
}

Error TextCursor::error(std::string_view message) const { return error_at_index(i_, message); }
// Adding one turns the zero-based i_ into the one-based column of the byte under the cursor: for
// the x in `[1,x` i_ is 3 and the column 4. error() names the byte just consumed instead.
Error TextCursor::error_at_next(std::string_view message) const { return error_at_index(i_ + 1, message); }
// Points at the end of the last key read by next_key, even after its value has been consumed.
// Reading a nested object moves key_end_ to that object's keys.
Error TextCursor::error_at_key(std::string_view message) const { return error_at_index(key_end_, message); }
Error TextCursor::eof(std::string_view what) const {
  return error_at_index(s_.size(), fmt::format("EOF while parsing {}", what));
}

// Decides from the first byte alone and consumes only whitespace, so `tru` is reported as Bool
// here and fails in the later read.
Result<JsonType> TextCursor::peek_type() {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  switch (s_[i_]) {
    case '{': return JsonType::Object;
    case '[': return JsonType::Array;
    case '"': return JsonType::String;
    case 't':
    case 'f': return JsonType::Bool;
    case 'n': return JsonType::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return JsonType::Number;
    default: return std::unexpected(error_at_next("expected value"));
  }
}

// Stops with the cursor on the first byte that differs. It does not look beyond the word, so
// `nullx` passes and the x is left for the next call.
Result<void> TextCursor::literal(std::string_view word) {
  for (char c : word) {
    if (i_ >= s_.size()) return std::unexpected(eof("a value"));
    if (s_[i_] != c) return std::unexpected(error_at_next("expected ident"));
    ++i_;
  }
  return {};
}

Result<void> TextCursor::read_null() {
  skip_ws();
  return literal("null");
}

Result<bool> TextCursor::read_bool() {
  skip_ws();
  if (i_ < s_.size() && s_[i_] == 't') {
    if (auto r = literal("true"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = literal("false"); !r) return std::unexpected(r.error());
  return false;
}

namespace {
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Reads the number at the cursor; with `out` null only its syntax is checked.
Result<void> TextCursor::scan_number(Number* out) {
  // The caller must have made sure that a byte is left, since the first one is read unchecked.
  const std::size_t start = i_;
  const std::size_t n = s_.size();
  bool negative = false;
  if (s_[i_] == '-') {
    negative = true;
    ++i_;
  }
  if (i_ >= n) return std::unexpected(eof("a value"));
  std::uint64_t mag = 0;
  bool overflow = false;
  std::size_t int_digits = 0;  // significant digits of the integer part
  if (s_[i_] == '0') {
    ++i_;
    if (i_ < n && is_digit(s_[i_])) return std::unexpected(error_at_next("invalid number"));
  } else if (is_digit(s_[i_])) {
    while (i_ < n && is_digit(s_[i_])) {
      unsigned d = static_cast<unsigned>(s_[i_] - '0');
      // Tests whether mag * 10 + d fits without computing it. With mag 1844674407370955161 the
      // digit 5 still fits and gives UINT64_MAX, while 6 sets overflow. The flag is never cleared,
      // and the number is then read as a Float.
      if (mag > (UINT64_MAX - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++int_digits;
      ++i_;
    }
  } else {
    return std::unexpected(error_at_next("invalid number"));
  }
  bool is_float = overflow;
  long leading_frac_zeros = 0;
  bool frac_nonzero_seen = false;
  if (i_ < n && s_[i_] == '.') {
    is_float = true;
    ++i_;
    if (i_ >= n) return std::unexpected(eof("a value"));
    if (!is_digit(s_[i_])) return std::unexpected(error_at_next("invalid number"));
    while (i_ < n && is_digit(s_[i_])) {
      if (!frac_nonzero_seen) {
        if (s_[i_] == '0') ++leading_frac_zeros;
        else frac_nonzero_seen = true;
      }
      ++i_;
    }
  }
  long exp_value = 0;
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    is_float = true;
    ++i_;
    bool exp_neg = false;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) {
      exp_neg = s_[i_] == '-';
      ++i_;
    }
    if (i_ >= n) return std::unexpected(eof("a value"));
    if (!is_digit(s_[i_])) return std::unexpected(error_at_next("invalid number"));
    while (i_ < n && is_digit(s_[i_])) {
      // Further digits are checked but no longer added once the value reaches 100000000, so it
      // stays below 1000000000 and fits a 32-bit long.
      if (exp_value < 100000000) exp_value = exp_value * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (exp_neg) exp_value = -exp_value;
  }
  // A syntax check ends here, before any conversion, so skip_value accepts 1e400 while read_number
  // reports it as out of range.
  if (!out) return {};
  out->text = s_.substr(start, i_ - start);
  if (!is_float) {
    if (!negative) {
      out->kind = Number::Unsigned;
      out->u = mag;
      return {};
    }
    // INT64_MIN has the magnitude 2^63, which a positive int64_t cannot hold, so it is set
    // directly instead of by negation. Integers below it fall through to Float.
    if (mag <= (std::uint64_t{1} << 63)) {
      out->kind = Number::Negative;
      out->i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
      return {};
    }
  }
  out->kind = Number::Float;
  const char* first = s_.data() + start;
  const char* last = s_.data() + i_;
  auto [ptr, ec] = std::from_chars(first, last, out->d);
  // from_chars reports overflow and underflow with the same code and stores no value. 1e400 has
  // one integer digit, so 1 + 400 > 0 is an error; 0.001e-400 has two leading fraction zeros, so
  // -2 - 400 gives a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    // Decimal exponent of the first significant digit decides overflow or underflow.
    long magnitude = int_digits > 0 && !(int_digits == 1 && mag == 0) ? static_cast<long>(int_digits)
                                                                        : -leading_frac_zeros;
    if (magnitude + exp_value > 0) return std::unexpected(error("number out of range"));
    out->d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != last) {
    return std::unexpected(error("invalid number"));
  }
  return {};
}

Result<Number> TextCursor::read_number() {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  Number n;
  if (auto r = scan_number(&n); !r) return std::unexpected(r.error());
  return n;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(utf8::encode(cp, bytes)));
}

// Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && p[k] >= lo && p[k] <= hi;
  };
  // C0, C1, F5 to FF and stray continuation bytes match no case and end in the 0 below. The avail
  // test in cont does the same for a sequence cut off by the end of the text.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The second byte starts at A0, as lower ones would encode a character below U+0800, which has a
  // shorter form.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // The second byte ends at 9F, which keeps out the surrogates U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // The second byte ends at 8F, which stops the range at U+10FFFF.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}
}  // namespace

// At the opening quote. With `keep` false only the syntax is checked.
Result<void> TextCursor::scan_string(std::string_view& view, std::string& scratch, bool keep) {
  // Without escapes view points into the source text and scratch is left alone. With an escape
  // view points into scratch, so it lasts only until scratch is used again. For `a\tb` scratch
  // gets the a when the backslash is met, then the tab, then the b.
  const std::size_t n = s_.size();
  const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
  ++i_;
  const std::size_t start = i_;
  bool escaped = false;
  for (;;) {
    // Plain ASCII runs are the common case.
    const std::size_t run = i_;
    while (i_ < n && u[i_] >= 0x20 && u[i_] < 0x80 && u[i_] != '"' && u[i_] != '\\') ++i_;
    if (keep && escaped) scratch.append(s_.data() + run, i_ - run);
    if (i_ >= n) return std::unexpected(eof("a string"));
    unsigned char c = u[i_];
    if (c == '"') {
      if (keep) {
        if (escaped) view = scratch;
        else view = s_.substr(start, i_ - start);
      }
      ++i_;
      return {};
    }
    if (c < 0x20) return std::unexpected(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      std::size_t len = utf8_sequence(u + i_, n - i_);
      if (len == 0) return std::unexpected(error_at_next("invalid unicode code point"));
      if (keep && escaped) scratch.append(s_.data() + i_, len);
      i_ += len;
      continue;
    }
    // Backslash: switch to building the decoded text.
    if (keep && !escaped) {
      scratch.assign(s_.data() + start, i_ - start);
      escaped = true;
    }
    ++i_;
    if (i_ >= n) return std::unexpected(eof("a string"));
    char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (i_ >= n) return std::unexpected(eof("a string"));
            int h = hex_value(s_[i_]);
            if (h < 0) return std::unexpected(error_at_next("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++i_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        if (code >= 0xDC00 && code <= 0xDFFF) return std::unexpected(error("invalid unicode code point"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (i_ + 1 >= n || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            // Text that ends where the second escape could still have followed counts as cut off,
            // not as a lone surrogate.
            if (i_ >= n || (i_ + 1 >= n && s_[i_] == '\\')) return std::unexpected(eof("a string"));
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          i_ += 2;
          auto low = hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (keep) append_utf8(scratch, code);
        // Returns to the outer loop past the push_back below, since plain is still 0 for this
        // escape.
        continue;
      }
      default: return std::unexpected(error("invalid escape"));
    }
    if (keep) scratch.push_back(plain);
  }
}

Result<void> TextCursor::read_string(std::string_view& view, std::string& scratch) {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  if (s_[i_] != '"') return std::unexpected(error_at_next("expected value"));
  return scan_string(view, scratch, true);
}

Result<void> TextCursor::enter() {
  // Tested before the bracket is consumed, so the error names the bracket that would go too deep.
  if (depth_ >= kMaxDepth) return std::unexpected(error_at_next("recursion limit exceeded"));
  ++depth_;
  ++i_;
  first_ = true;
  return {};
}

Result<void> TextCursor::begin_array() {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  if (s_[i_] != '[') return std::unexpected(error_at_next("expected value"));
  return enter();
}

Result<void> TextCursor::begin_object() {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  if (s_[i_] != '{') return std::unexpected(error_at_next("expected value"));
  return enter();
}

Result<bool> TextCursor::next_element() {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a list"));
  if (s_[i_] == ']') {
    ++i_;
    --depth_;
    // One flag serves all depths. The closed array was itself a value of the container around it,
    // so that container now needs a comma: if first_ stayed true after the inner array of `[[]1]`,
    // the 1 would be taken as a first element.
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    return true;
  }
  if (s_[i_] != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
  ++i_;
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a value"));
  if (s_[i_] == ']') return std::unexpected(error_at_next("trailing comma"));
  return true;
}

// Closes an array whose expected elements have been read. Any further element is an error: for
// `[1,2]` with only the 1 read, the comma is passed and "trailing characters" names the 2.
Result<void> TextCursor::end_record_array(std::size_t) {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("a list"));
  if (s_[i_] == ']') {
    ++i_;
    --depth_;
    first_ = false;
    return {};
  }
  if (s_[i_] == ',' && !first_) {
    ++i_;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == ']') return std::unexpected(error_at_next("trailing comma"));
    return std::unexpected(error_at_next("trailing characters"));
  }
  return std::unexpected(error_at_next("trailing characters"));
}

// On true the cursor stands behind the colon, and the value must be consumed before the next call.
// key may point into scratch, so use it before scratch is reused. Repeated keys are returned as
// they come.
Result<bool> TextCursor::next_key(std::string_view& key, std::string& scratch) {
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("an object"));
  if (s_[i_] == '}') {
    ++i_;
    --depth_;
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else {
    if (s_[i_] != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) return std::unexpected(eof("a value"));
    if (s_[i_] == '}') return std::unexpected(error_at_next("trailing comma"));
  }
  if (s_[i_] != '"') return std::unexpected(error_at_next("key must be a string"));
  if (auto r = scan_string(key, scratch, true); !r) return std::unexpected(r.error());
  key_end_ = i_;
  skip_ws();
  if (i_ >= s_.size()) return std::unexpected(eof("an object"));
  if (s_[i_] != ':') return std::unexpected(error_at_next("expected `:`"));
  ++i_;
  return true;
}

// Uses its own stack instead of recursion, so kMaxDepth does not apply and depth_ and first_ keep
// their values. For `{"a":[1]}` the stack grows to two entries, the 1 ends a value, then ] and }
// pop one entry each and the empty stack ends the walk.
Result<void> TextCursor::skip_value() {
  // One byte per open container: '[' or '{'. Lives on the heap.
  std::vector<char> open;
  std::string_view ignored;
  std::string none;
  const std::size_t n = s_.size();
  for (;;) {
    // A value starts here.
    skip_ws();
    if (i_ >= n) return std::unexpected(eof("a value"));
    char c = s_[i_];
    bool closed_now = true;
    switch (c) {
      case '{':
        ++i_;
        skip_ws();
        if (i_ < n && s_[i_] == '}') {
          ++i_;
        } else {
          if (i_ >= n) return std::unexpected(eof("an object"));
          if (s_[i_] != '"') return std::unexpected(error_at_next("key must be a string"));
          if (auto r = scan_string(ignored, none, false); !r) return std::unexpected(r.error());
          skip_ws();
          if (i_ >= n) return std::unexpected(eof("an object"));
          if (s_[i_] != ':') return std::unexpected(error_at_next("expected `:`"));
          ++i_;
          // The first key and its colon are already consumed, so the outer loop again starts at a
          // value.
          open.push_back('{');
          closed_now = false;
        }
        break;
      case '[':
        ++i_;
        skip_ws();
        if (i_ < n && s_[i_] == ']') {
          ++i_;
        } else {
          open.push_back('[');
          closed_now = false;
        }
        break;
      case '"':
        if (auto r = scan_string(ignored, none, false); !r) return std::unexpected(r.error());
        break;
      case 't':
        if (auto r = literal("true"); !r) return r;
        break;
      case 'f':
        if (auto r = literal("false"); !r) return r;
        break;
      case 'n':
        if (auto r = literal("null"); !r) return r;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (auto r = scan_number(nullptr); !r) return r;
        } else {
          return std::unexpected(error_at_next("expected value"));
        }
    }
    if (!closed_now) continue;
    // A value ended: close containers or move to the next member.
    for (;;) {
      if (open.empty()) return {};
      skip_ws();
      if (i_ >= n) return std::unexpected(eof(open.back() == '[' ? "a list" : "an object"));
      char d = s_[i_];
      if (open.back() == '[') {
        if (d == ']') {
          ++i_;
          open.pop_back();
          // The array just closed is a value of the container around it, so that one is checked
          // next.
          continue;
        }
        if (d != ',') return std::unexpected(error_at_next("expected `,` or `]`"));
        ++i_;
        skip_ws();
        if (i_ < n && s_[i_] == ']') return std::unexpected(error_at_next("trailing comma"));
        // Leaves only the inner loop; the outer one reads the value after the comma and reports
        // the end of the text if there is none.
        break;
      }
      if (d == '}') {
        ++i_;
        open.pop_back();
        continue;
      }
      if (d != ',') return std::unexpected(error_at_next("expected `,` or `}`"));
      ++i_;
      skip_ws();
      if (i_ >= n) return std::unexpected(eof("a value"));
      if (s_[i_] == '}') return std::unexpected(error_at_next("trailing comma"));
      if (s_[i_] != '"') return std::unexpected(error_at_next("key must be a string"));
      if (auto r = scan_string(ignored, none, false); !r) return std::unexpected(r.error());
      skip_ws();
      if (i_ >= n) return std::unexpected(eof("an object"));
      if (s_[i_] != ':') return std::unexpected(error_at_next("expected `:`"));
      ++i_;
      break;
    }
  }
}

// The wording follows how the number was stored, so an integer too large for 64 bits, such as
// 18446744073709551616, is described as floating point.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Negative: return fmt::format("integer `{}`", n.i);
    case Number::Float: break;
  }
  return fmt::format("floating point `{}`", format_f64(n.d));
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_json_string(out, s);
  return out;
}

// Scalars are consumed, and a syntax error in one is returned in place of a description. Of an
// array or object only the opening bracket is consumed, without touching depth_, so the walking
// methods cannot take over from here.
Result<std::string> TextCursor::describe_next() {
  auto t = peek_type();
  if (!t) return std::unexpected(t.error());
  switch (*t) {
    case JsonType::Null:
      if (auto r = literal("null"); !r) return std::unexpected(r.error());
      return std::string("null");
    case JsonType::Bool: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      return std::string(*b ? "boolean `true`" : "boolean `false`");
    }
    case JsonType::Number: {
      auto n = read_number();
      if (!n) return std::unexpected(n.error());
      return describe_number(*n);
    }
    case JsonType::String: {
      std::string_view v;
      std::string scratch;
      if (auto r = scan_string(v, scratch, true); !r) return std::unexpected(r.error());
      return describe_string(v);
    }
    case JsonType::Array: ++i_; return std::string("sequence");
    case JsonType::Object: ++i_; return std::string("map");
  }
  return std::string("null");
}

// To be called once the top-level value has been consumed; only whitespace may follow, so `1 2`
// fails at the 2.
Result<void> TextCursor::finish() {
  skip_ws();
  if (i_ < s_.size()) return std::unexpected(error_at_next("trailing characters"));
  return {};
}

}  // namespace zembra::records
