#pragma once
// The NAS share connector's rules that need no share: its credentials record, the sub-path a connector's
// root_path names, the listing root in UNC form (\\host\share\sub), which file names are listed, and the
// text stored for a file's bytes.
//
//   auto creds = connector_nas::parse_credentials(text);            // "Invalid NAS credentials JSON: ..."
//   connector_nas::listing_root(*creds, connector_nas::sub_path("//nas/docs"));   // \\host\share\docs
//   connector_nas::read_and_extract("pdf", "Report.pdf", bytes);
#include <string>
#include <string_view>

#include "records/connectors.h"
#include "util/result.h"

namespace zembra::connector_nas {

// The credentials text (object or six-element array) as NasCredentials, or "Invalid NAS credentials JSON:
// {}" with the JSON reader's message.
Result<records::NasCredentials> parse_credentials(std::string_view credentials_json);

// The sub-path of a root_path: every leading "//" removed, then only what follows the first "/" (empty
// without one), without its leading "/"s. "//nas/docs" → "docs", "//nas/share/docs" → "share/docs".
std::string sub_path(std::string_view root_path);

// "\\{host}\{share}", then "\" and the sub-path with "\" for "/" when the sub-path is not empty.
std::string listing_root(const records::NasCredentials& credentials, std::string_view sub_path);

// The listed extensions, in the order they are tried.
inline constexpr std::string_view kListedExtensions[] = {"pdf", "docx", "txt", "md", "xlsx", "csv", "xls"};

// True when the lower-cased name ends with "." and a listed extension.
bool is_listed_name(std::string_view name);

// The extractor's text for the extension (even an empty one); when it refuses the bytes, the bytes as UTF-8
// (ill-formed sequences replaced) when they hold more than 100 characters that are not control characters,
// else "[binary file: {name}]".
std::string read_and_extract(std::string_view extension, std::string_view name, std::string_view bytes);

}  // namespace zembra::connector_nas
