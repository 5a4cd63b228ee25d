#pragma once
// Trimming by the Unicode White_Space property (tabs, line breaks, NBSP, ideographic space, ...).
#include <string_view>

namespace zembra::util {

// The text without Unicode white space at either end. Invalid UTF-8 is never trimmed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace zembra::util
