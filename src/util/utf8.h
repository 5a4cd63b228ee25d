#pragma once
// UTF-8 checks: strict validity (no overlongs, no surrogates, nothing above U+10FFFF) and a lossy
// conversion that replaces each invalid sequence with U+FFFD.
#include <string>
#include <string_view>

namespace zembra::util {

bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged; each maximal invalid subpart becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace zembra::util
