#pragma once
// A walk over one SMB share (or a folder in it) with libsmbclient: every file below the start folder with
// its size and modification time, in a context of its own with an explicit time-out, logged in with the
// given credentials or as guest. Entries are addressed by smb:// URLs whose segments are percent-encoded,
// so names with blanks, "%", "#" or "?" reach the server as they are.
//
//   auto where = connectors::parse_smb_url("smb://nas:4450/Docs/Q1%202026");
//   auto done = connectors::walk_smb_share(*where, {}, [](const connectors::SmbFile& f) { ... return true; });
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::connectors {

// A place on a share: the server, its port (0: the library's default), the share and the folders below it
// (decoded names, never empty, "." or "..").
struct SmbLocation {
  std::string host;
  std::uint16_t port = 0;
  std::string share;
  std::vector<std::string> path;
};

// "smb://host[:port]/share[/folder...]" with percent-encoded segments; an error names what is wrong.
Result<SmbLocation> parse_smb_url(std::string_view url);

// The URL of `location` with `below` appended: every segment percent-encoded (all but A-Z a-z 0-9 - . _ ~),
// a host of IPv6 form kept in brackets.
std::string smb_url(const SmbLocation& location, const std::vector<std::string>& below = {});

// One segment percent-encoded as smb_url writes it.
std::string percent_encode_segment(std::string_view segment);

struct SmbCredentials {
  std::string workgroup;
  std::string user;  // empty: guest
  std::string password;
};

struct SmbWalkOptions {
  std::optional<SmbCredentials> credentials;  // none: guest
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // per server operation
  bool stop_at_unreadable_folder = false;  // true: a sub-folder that cannot be opened fails the walk
  bool links_as_files = false;  // true: an entry with the reparse-point attribute is a file, never walked into
  // A walk goes at most this many folders deep and reads at most this many entries (files and folders):
  // past either it fails, whatever the server's ids say about loops.
  std::size_t max_depth = 64;
  std::uint64_t max_entries = 2'000'000;
};

struct SmbFile {
  std::vector<std::string> relative;  // the folders and the name below the start folder
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds
};

enum class SmbFailure { AccessDenied, NotFound, Unreachable, TimedOut, Other };

struct SmbError {
  SmbFailure kind = SmbFailure::Other;
  std::string message;
  std::vector<std::string> relative{};  // the folder or file below the start that failed
  std::string system_text{};            // the system's text of the failure ("Permission denied")
};

// Calls `on_file` for every file below `start` (depth first; folders are not reported). Unreadable
// sub-folders are skipped, and so is a folder that is one of the folders above it (a server-side link
// looping back); the start folder itself must open. A folder deeper than max_depth, or an entry past
// max_entries, fails the walk (kind Other) naming the cap. `on_file` answering false ends the walk
// early (not an error).
std::expected<void, SmbError> walk_smb_share(const SmbLocation& start, const SmbWalkOptions& options,
                                            const std::function<bool(const SmbFile&)>& on_file);

// One logged-in library context for several operations on one server (the port is the session's, not the
// locations'): a check that a folder opens, walks, and whole-file reads.
//
//   auto s = connectors::SmbSession::open(options, 445);
//   s->check_folder(share_root); s->walk(start, on_file); auto bytes = s->read(start, {"sub", "a.txt"});
class SmbSession {
 public:
  static std::expected<SmbSession, SmbError> open(const SmbWalkOptions& options, std::uint16_t port);
  SmbSession(SmbSession&&) noexcept;
  SmbSession& operator=(SmbSession&&) noexcept;
  ~SmbSession();

  std::expected<void, SmbError> check_folder(const SmbLocation& place);
  std::expected<void, SmbError> walk(const SmbLocation& start, const std::function<bool(const SmbFile&)>& on_file);
  // The whole file. `listed_size`, the size a listing gave, only saves a round trip: once at least that
  // much has come and the library has answered a read short (it asks the server again before it does, so
  // a short answer means it met the end), the file is read. A file that gives more than `max_bytes` (when
  // not 0) fails with EFBIG and the system text "file exceeds the size limit of N bytes", read no further.
  std::expected<std::string, SmbError> read(const SmbLocation& start, const std::vector<std::string>& relative,
                                            std::optional<std::uint64_t> listed_size = std::nullopt,
                                            std::uint64_t max_bytes = 0);

 private:
  struct Impl;
  explicit SmbSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembra::connectors
