/*
 * Picks the C++ type for a parameter kind, lets the record layer read the JSON as that type, and
 * stores the result in the dispatcher's common value type. Required and optional kinds share a
 * reader, since absence is settled before this point.
 */
#include "app/arg_decode.h"

#include <cstdint>

#include "records/record.h"

namespace zembra::main {
namespace {

// Reads `value` as T with the record layer's kind rules and error texts.
template <class T>
Result<Args::Value> as(const nlohmann::json& value) {
  auto r = records::from_value<T>(value);
  if (!r) return std::unexpected(std::move(r.error()));
  // Integers of different widths share one 64-bit slot, so a port of 65535 is stored as an int64.
  // bool is excluded because C++ counts it as an integral type.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) return Args::Value(static_cast<std::int64_t>(*r));
  else return Args::Value(std::move(*r));
}

}  // namespace

Result<Args::Value> decode_arg(Kind kind, const nlohmann::json& value) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptText: return as<std::string>(value);
    case Kind::Bool:
    case Kind::OptBool: return as<bool>(value);
    case Kind::Int:
    case Kind::OptInt: return as<std::int64_t>(value);
    // Reading as a 16-bit type leaves the range check to the record layer; widening happens only
    // afterwards.
    case Kind::Port: return as<std::uint16_t>(value);
    case Kind::OptU32: return as<std::uint32_t>(value);
    case Kind::OptNumber: return as<double>(value);
    case Kind::OptJson: return as<nlohmann::json>(value);
    case Kind::Floats: return as<std::vector<float>>(value);
    // Kinds with no case above, such as Record, end in an error instead of an unset value.
    default: return fail("INTERNAL: no JSON decoding for this parameter kind");
  }
}

}  // namespace zembra::main
