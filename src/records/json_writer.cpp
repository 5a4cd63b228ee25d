/*
 * Builds JSON text by appending to a caller-owned string, placing commas, line breaks and
 * indentation from a small amount of state. Each value method first calls before_value, which
 * consults has_member_, a stack with one flag per open container, and after_key_, set between a
 * key and its value. Calls must be properly nested: each key is followed by one value, and each
 * end call matches the latest open begin. Nothing checks this order.
 */
#include "records/json_writer.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/hex.h"

namespace zembra::records {

namespace {
// Shortest round-trip spelling of a finite value, ".0" added to whole numbers; "null" otherwise.
template <class F>
void append_float(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest spelling of a double takes at most 24 characters, so the buffer cannot overflow
  // and ec needs no test.
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<std::size_t>(ptr - buf));
  out.append(s);
  // A whole number such as 3 comes out as "3" and becomes "3.0"; "1e+20" already reads as a float
  // and stays as it is.
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}
}  // namespace

std::string format_f64(double v) {
  std::string s;
  append_float(s, v);
  return s;
}
std::string format_f32(float v) {
  std::string s;
  // The value must stay a float here: widened to double, 0.1f would print as 0.10000000149011612.
  append_float(s, v);
  return s;
}

void append_json_string(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t k = 0; k < v.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(v[k]);
    // Plain bytes are not copied one by one; run marks where the pending stretch starts. For a"b
    // the quote at k = 1 flushes "a", sets run to 2 and writes the escape, and the append after
    // the loop adds "b". The unsigned cast keeps UTF-8 bytes from 0x80 up out of the control
    // range.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(v.data() + run, k - run);
    run = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(v.data() + run, v.size() - run);
  out.push_back('"');
}

void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(has_member_.size() * 2, ' ');
}

// A value right after its key takes no separator, because key() already placed the comma and line
// break. A top-level value has no container and gets none either. Otherwise a comma is written
// unless this is the container's first entry.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_member_.empty()) return;
  if (has_member_.back()) out_.push_back(',');
  has_member_.back() = true;
  if (indented_) newline_indent();
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}
void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void JsonWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}
void JsonWriter::unsigned_integer(std::uint64_t v) {
  before_value();
  char buf[24];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, ptr);
}
void JsonWriter::f64(double v) {
  before_value();
  append_float(out_, v);
}
void JsonWriter::f32(float v) {
  before_value();
  append_float(out_, v);
}
void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}
void JsonWriter::hex(std::span<const std::uint8_t> bytes) {
  before_value();
  out_.push_back('"');
  out_ += util::to_hex(bytes);
  out_.push_back('"');
}
// The text is neither checked nor re-indented, so it must be exactly one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_member_.push_back(false);
}
void JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}
void JsonWriter::end_object() {
  bool any = has_member_.back();
  // Popping before the line break puts the closing bracket at the parent's indentation. An empty
  // container skips the break and stays "{}".
  has_member_.pop_back();
  if (indented_ && any) newline_indent();
  out_.push_back('}');
}
void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_member_.push_back(false);
}
void JsonWriter::end_array() {
  bool any = has_member_.back();
  has_member_.pop_back();
  if (indented_ && any) newline_indent();
  out_.push_back(']');
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Binary nodes,
// which JSON cannot express, become hex strings.
void JsonWriter::json(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: null(); return;
    case T::boolean: boolean(v.get<bool>()); return;
    case T::number_integer: integer(v.get<std::int64_t>()); return;
    case T::number_unsigned: unsigned_integer(v.get<std::uint64_t>()); return;
    case T::number_float: f64(v.get<double>()); return;
    case T::string: string(v.get_ref<const std::string&>()); return;
    case T::binary: {
      const auto& b = v.get_binary();
      hex(std::span<const std::uint8_t>(b.data(), b.size()));
      return;
    }
    case T::array:
      begin_array();
      for (const auto& e : v) json(e);
      end_array();
      return;
    case T::object:
      // nlohmann::json keeps members in a std::map: ascending byte order of the keys.
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        json(it.value());
      }
      end_object();
      return;
  }
}

}  // namespace zembra::records
