#pragma once
// The NAS share connector's rules that need no share: its credentials record, the sub-path a connector's
// root_path names, the listing root in UNC form (\\host\share\sub), which file names are listed, and the
// text stored for a file's bytes.
//
//   auto creds = connector_nas::parse_credentials(text);            // "Invalid NAS credentials JSON: ..."
//   connector_nas::listing_root(*creds, connector_nas::sub_path("//nas/docs"));   // \\host\share\docs
//   connector_nas::read_and_extract("pdf", "Report.pdf", bytes);
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_sync.h"
#include "connectors/smb_share.h"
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

// The server port: ZEMBRA_SMB_PORT when it is a number from 1 to 65535, else 445.
std::uint16_t smb_port();

// The files below the listing root whose names are listed, as "/"-joined paths relative to it, in the
// server's order, depth first; with a threshold (Unix seconds) only those last written after it. Any
// folder that cannot be opened fails the listing with "Cannot read directory {UNC path}: {system text}".
Result<std::vector<std::string>> list_files(connectors::SmbSession& session, const records::NasCredentials& credentials,
                                            std::string_view sub_path, bool has_threshold, std::int64_t threshold);

struct NasWalkOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // each server operation
  std::function<void()> after_listing;                          // tests: runs between the listing and the reads
};

// One walk of a "nas_smb" connector: the share opened with the connector's credentials (a refused logon
// "SMB_AUTH_FAILED", a share the server lacks "SMB_SHARE_NOT_FOUND"), the whole tree listed and compared with
// the connector's documents (a file is read when it has no document at its path, its last read failed,
// there is no threshold, or it was written after the threshold), then each file read,
// turned into text and written as a connector document, with the sync events and the two log lines. The
// files are read on a thread of the walk's own, a bounded amount ahead of the writes; the files read by the
// time a write ends share the next transaction (each still all or none).
Result<connector_sync::WalkResult> sync_nas_connector(const connector_sync::KindContext& ctx,
                                                      const records::Connector& connector,
                                                      const std::optional<std::string>& since,
                                                      const NasWalkOptions& options = {});

}  // namespace zembra::connector_nas
