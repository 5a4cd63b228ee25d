#pragma once
// Records of backups: one listed archive (BackupEntry, sent to the UI) and the place a backup goes to or
// a restore reads from (BackupTarget, a command argument).
//
//   std::string reply = records::to_json(entries);            // [{"filename":...,"path":...,...}, ...]
//   auto t = records::read_backup_target(args_json);          // "Local" | "GDrive" | {"Network":"/mnt/x"}
#include <cstdint>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "records/record.h"

namespace zembra::records {

// One archive of the backups folder, as the folder listing reports it.
struct BackupEntry {
  std::string filename;             // characters that are not valid UTF-8 replaced by U+FFFD
  std::string path;                 // the backups folder joined with the name, converted the same way
  std::uint64_t size_bytes = 0;
  std::int64_t created_at_secs = 0;  // last-modification time, whole seconds; 0 before the epoch
  bool operator==(const BackupEntry&) const = default;
};
constexpr auto record_description(std::type_identity<BackupEntry>) {
  return record<BackupEntry>("BackupEntry", field("filename", &BackupEntry::filename),
                             field("path", &BackupEntry::path), field("size_bytes", &BackupEntry::size_bytes),
                             field("created_at_secs", &BackupEntry::created_at_secs));
}

// Local (the backups folder), GDrive (the Drive folder named in the credential store) or Network (a
// folder path, used unchanged).
struct BackupTarget {
  enum class Kind { Local, GDrive, Network };
  Kind kind = Kind::Local;
  std::string folder;  // Network only
  bool operator==(const BackupTarget&) const = default;
};

// The JSON forms: "Local", "GDrive" (or {"Local":null}, {"GDrive":null}) and {"Network":"<folder>"}.
// Anything else fails with the reason: "unknown variant `X`, expected one of `Local`, `GDrive`,
// `Network`", "invalid type: unit variant, expected newtype variant" (a bare "Network"), "invalid type:
// <what>, expected a string" (Network without text), "invalid type: <what>, expected unit" (a payload on
// Local or GDrive), "invalid value: map, expected map with a single key", "invalid type: <what>, expected
// enum BackupTarget".
Result<BackupTarget> read_backup_target(const nlohmann::json& v);

}  // namespace zembra::records
