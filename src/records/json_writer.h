#pragma once
// Appends JSON to one growing text buffer. Compact by default (no whitespace at all); the indented
// form (two spaces per level, ": " after keys) exists for the few files written for people.
//
// Floats: the shortest decimal that reads back to the same value (a 32-bit float: the shortest that
// reads back to the same 32-bit float), with ".0" added to whole numbers; not finite -> null.
// Generic objects (nlohmann::json) are written with their keys in ascending byte order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zembra::records {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, bool indented = false) : out_(out), indented_(indented) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  void hex(std::span<const std::uint8_t> bytes);  // lower-case, two characters per byte
  void json(const nlohmann::json& v);             // a generic value; object keys in byte order
  void raw(std::string_view json_text);           // an already written JSON value, copied as is

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent();

  std::string& out_;
  bool indented_;
  // Per open container: whether it has a member yet. After key() the next value needs no separator.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

// Float spellings used by the writer and by error texts ("1.0", "0.1", "1e+20"; "null" when not finite).
std::string format_f64(double v);
std::string format_f32(float v);

// JSON string literal of `v` with standard escaping (quotes included).
void append_json_string(std::string& out, std::string_view v);

}  // namespace zembra::records
