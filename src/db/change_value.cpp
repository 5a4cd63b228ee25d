/*
 * Maps the JSON value of a change to a SQL value, testing number kinds first, then string tags;
 * what fits no case becomes NULL.
 */
#include "db/change_value.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/replication.h"
#include "util/hex.h"

namespace zembra::db {

using records::kBlobValueTag;
using records::kRealValueTag;

Value change_value_to_sql(const nlohmann::json& val) {
  if (val.is_number_integer()) {
    if (val.is_number_unsigned()) {
      const auto u = val.get<std::uint64_t>();
      // SQLite integers are signed 64-bit, so 9223372036854775808 becomes a real of that size
      // instead of wrapping to a negative number.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return static_cast<double>(u);
      return static_cast<std::int64_t>(u);
    }
    return val.get<std::int64_t>();
  }
  if (val.is_number_float()) return val.get<double>();
  if (!val.is_string()) return nullptr;
  const auto& s = val.get_ref<const std::string&>();
  std::string_view v(s);
  if (v.starts_with(kBlobValueTag)) {
    auto bytes = util::from_hex(v.substr(kBlobValueTag.size()));
    if (!bytes) return nullptr;
    return Blob(std::move(*bytes));
  }
  if (v.starts_with(kRealValueTag)) {
    const auto rest = v.substr(kRealValueTag.size());
    // JSON numbers cannot express infinity, so both infinities travel as tagged text.
    if (rest == "inf") return HUGE_VAL;
    if (rest == "-inf") return -HUGE_VAL;
    return nullptr;
  }
  return s;
}

}  // namespace zembra::db
