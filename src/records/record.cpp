#include "records/record.h"

namespace zembra::records {

std::string array_description(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

namespace detail {

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`"; no variants: "there are no variants".
std::string one_of(std::span<const std::string_view> texts) {
  if (texts.empty()) return "there are no variants";
  if (texts.size() == 1) return fmt::format("`{}`", texts[0]);
  if (texts.size() == 2) return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  std::string out = "one of ";
  for (std::size_t k = 0; k < texts.size(); ++k) {
    if (k) out += ", ";
    out += fmt::format("`{}`", texts[k]);
  }
  return out;
}

}  // namespace detail
}  // namespace zembra::records
