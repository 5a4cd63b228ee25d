#pragma once
// HTML helpers of the web-search library (gumbo underneath): body bytes to UTF-8 by the reply's charset,
// the Lite page's result pairs and a page's visible text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/web.h"

namespace zembra::web_search::html {

// The body decoded by the charset named in a Content-Type value (UTF-8 when none is named or the name is
// unknown); bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

}  // namespace zembra::web_search::html
