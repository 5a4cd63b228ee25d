#pragma once
// HTML helpers of the web-search library (gumbo underneath): body bytes to UTF-8 by the reply's charset,
// the Lite page's result pairs and a page's visible text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/web.h"

namespace zembra::web_search::html {

// The body decoded by the charset named in a Content-Type value (UTF-8 when none is named or the name is
// unknown); bytes that do not decode become U+FFFD.
std::string decode_body(std::string_view bytes, const std::optional<std::string>& content_type);

// How deep elements may nest in a page the parser is given: the parser's cost grows with the nesting
// depth times the number of tags, so deeper start tags (and the end tags that close them) are dropped
// before parsing, their text kept.
inline constexpr std::size_t kMaxNesting = 256;

// `html` with every start tag that would open an element deeper than `max_depth` removed, and the end tags
// that match the removed ones. The count is a cheap scan, not the parser's tree: elements whose end tag may
// be left out (p, li, td, ...), void elements (br, img, ...) and raw-text elements (script, style, ...) do
// not count, and neither comments nor the text inside raw-text elements are read as tags. One pass over the text.
std::string cap_nesting(std::string_view html, std::size_t max_depth = kMaxNesting);

}  // namespace zembra::web_search::html
