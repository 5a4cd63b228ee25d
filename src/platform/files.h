#pragma once
// Reading a file whose path comes from outside the program, so that no file can block it or make it
// balloon: the file is opened without blocking (a FIFO with no writer, a device, a socket never holds the
// caller), only a regular file is read, and never more than a cap.
//
//   auto bytes = platform::read_regular_file("/home/me/a.txt", platform::kDefaultMaxFileBytes);
//   if (!bytes && bytes.error().kind == platform::FileReadError::TooLarge) ...   // skip and name it
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::platform {

// The largest file the program reads whole (extraction, indexing, the fs_read tool) unless a setting
// says otherwise: 256 MiB.
inline constexpr std::uint64_t kDefaultMaxFileBytes = 256ull << 20;
// The setting (config table) that replaces it: a positive number of bytes.
inline constexpr const char* kMaxFileBytesSetting = "max_file_bytes";

struct FileReadError {
  enum Kind { System, NotRegular, TooLarge };
  Kind kind = System;
  std::string message;  // the system's error text ("Is a directory" too), "not a regular file",
                        // "file exceeds the size limit of N bytes"
};

// The whole content of the regular file at `path` (links followed), at most `max_bytes` of it; a file
// found larger (by its size or by what a read gives) is TooLarge, without reading further.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

// Whether a path as the vault stores it still names something on disk (links followed). A stored path
// whose file name was not valid UTF-8 holds U+FFFD in its place: such a component matches any entry of
// its folder whose name reads the same once its ill-formed bytes are replaced.
bool stored_path_exists(const std::string& stored);

// "file exceeds the size limit of N bytes": the text of a file refused for the cap, wherever it is read.
std::string too_large_text(std::uint64_t max_bytes);

// The cap a setting's text gives: a positive decimal number of bytes, else the default.
std::uint64_t max_file_bytes_from(const std::string* setting);

// Unpacking archives.
//
// The path an archive entry's `name` gives below the folder it is unpacked into (empty for the folder
// itself); nullopt when the name would leave that folder or is not a plain relative path: empty, absolute,
// starting with a drive letter, holding a backslash or a NUL, or climbing out with "..". "." and empty
// components are dropped.
std::optional<std::filesystem::path> archive_entry_path(std::string_view name);

// What stopped make_folders_below: the path it was at, and the system's error number, 0 when something
// other than a folder (a file, a link) stands there.
struct FolderBlocked {
  std::filesystem::path at;
  int error = 0;
};

// Creates the missing folders of `rel` below `root` (which exists), one by one and never through a link:
// a component that is a link or a file stops it.
std::expected<void, FolderBlocked> make_folders_below(const std::filesystem::path& root,
                                                      const std::filesystem::path& rel);

}  // namespace zembra::platform
