#include "app/arg_decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace zembra::app {
namespace {

// The found value as the JSON reader names it in "invalid type: {}, expected {}".
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::unexpected<Error> invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// An integer within [lo, hi]; `name` is the expected kind in the reason ("i64", "u16", "u32").
Result<Args::Value> integer(const nlohmann::json& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) return fail(fmt::format("invalid value: integer `{}`, expected {}", u, name));
    return Args::Value(static_cast<std::int64_t>(u));
  }
  if (v.is_number_integer()) {
    std::int64_t i = v.get<std::int64_t>();
    if (i < lo || i > hi) return fail(fmt::format("invalid value: integer `{}`, expected {}", i, name));
    return Args::Value(i);
  }
  return invalid_type(v, name);
}

}  // namespace

Result<Args::Value> decode_arg(Kind kind, const nlohmann::json& v) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText:
      if (!v.is_string()) return invalid_type(v, "a string");
      return Args::Value(v.get<std::string>());
    case Kind::Bool:
    case Kind::OptBool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return Args::Value(v.get<bool>());
    case Kind::Int:
    case Kind::OptInt:
      return integer(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
    case Kind::Port:
      return integer(v, 0, 65535, "u16");
    case Kind::OptU32:
      return integer(v, 0, 4294967295LL, "u32");
    case Kind::OptNumber:
      if (!v.is_number()) return invalid_type(v, "f64");
      return Args::Value(v.get<double>());
    case Kind::OptJson:
      return Args::Value(v);
    case Kind::Floats: {
      if (!v.is_array()) return invalid_type(v, "a sequence");
      std::vector<float> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        if (!e.is_number()) return invalid_type(e, "f32");
        out.push_back(static_cast<float>(e.get<double>()));
      }
      return Args::Value(std::move(out));
    }
    default:
      return fail("INTERNAL: no JSON decoding for this parameter kind");
  }
}

}  // namespace zembra::app
