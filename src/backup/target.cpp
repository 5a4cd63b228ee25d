// Delivering a new archive to its target (the backups folder, Google Drive, a network folder) and
// restoring from a target or a path.
#include <sys/stat.h>

#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/backup.h"
#include "config/endpoints.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/credential_store.h"
#include "platform/http.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/file_copy.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zembra::backup {
namespace {

constexpr std::string_view kLog = "backup";

// Paths are raw bytes on POSIX and need not be valid UTF-8, so this text is for replies and log
// lines only. File operations keep using the path itself, since replaced bytes would name a
// different file.
std::string lossy(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

// Yields the stored value or a GDRIVE_NOT_CONFIGURED error. Every failure except TooLong gets
// `missing_text`, so a lookup that fails for another reason reads the same to the caller as an
// absent entry.
Result<std::string> read_gdrive_entry(std::string_view entry, std::string_view missing_text) {
  auto v = platform::credential_store()->get(kGDriveService, entry);
  if (v) return std::move(*v);
  // The entry's name is refused by the store before anything is read: the handle cannot be made.
  if (v.error().kind == platform::CredentialErrorKind::TooLong)
    return fail(fmt::format("GDRIVE_NOT_CONFIGURED: {}", v.error().text));
  return fail(std::string(missing_text));
}

// Loads the whole archive into memory, then looks up the credentials, so an unreadable archive is
// reported before missing settings. The local archive is not removed on any outcome.
Result<std::string> upload_to_gdrive(const fs::path& archive_path, const std::string& file_name) {
  std::ifstream in(archive_path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());

  auto token = gdrive_backup_token();
  if (!token) return std::unexpected(token.error());
  auto folder = gdrive_backup_folder_id();
  if (!folder) return std::unexpected(folder.error());

  platform::http::Request req;
  req.method = "POST";
  req.url = config::gdrive_api_url() + "/upload/drive/v3/files?uploadType=multipart";
  req.headers = {{"Authorization", "Bearer " + *token},
                 {"Content-Type", fmt::format("multipart/related; boundary={}", kMultipartBoundary)}};
  req.body = gdrive_multipart_body(file_name, *folder, bytes);
  // The request body already holds its own copy of the archive, so this one is given up before the
  // slow send. Otherwise a 300 MiB archive would occupy about 600 MiB until the reply came.
  // clear() alone would keep the capacity.
  bytes.clear();
  bytes.shrink_to_fit();
  req.timeout = std::chrono::seconds(120);
  auto resp = platform::http::send(req);
  if (!resp) return fail(fmt::format("GDrive upload failed: {}", resp.error().message));
  // This test must come before the general status test, which would turn an expired token into a
  // plain "GDrive upload HTTP 401" without the code that points to signing in again.
  if (resp->status == 401) return fail("GDRIVE_AUTH_EXPIRED: access token expired — re-authenticate via Settings");
  if (!resp->ok()) return fail(fmt::format("GDrive upload HTTP {}", resp->status));
  auto reply = records::from_json<nlohmann::json>(resp->body);
  if (!reply) return fail(fmt::format("error decoding response body: {}", reply.error().message));
  // The server has accepted the upload by now, so a JSON reply without a text "id" still counts as
  // success and the link carries "unknown". A reply that is not JSON fails the call.
  std::string id = "unknown";
  if (reply->is_object()) {
    auto it = reply->find("id");
    if (it != reply->end() && it->is_string()) id = it->get<std::string>();
  }
  std::string link = fmt::format("https://drive.google.com/file/d/{}/view", id);
  log::info(kLog, "[backup] Drive backup uploaded: {}", link);
  return link;
}

std::string restored_reply(std::string_view path) {
  return fmt::format("Vault restored from {}\n{}", path, kRestoreNotice);
}

}  // namespace

Result<std::string> gdrive_backup_token() {
  return read_gdrive_entry(kGDriveTokenEntry,
                           "GDRIVE_NOT_CONFIGURED: no backup access token stored — authenticate via Settings");
}

Result<std::string> gdrive_backup_folder_id() {
  return read_gdrive_entry(kGDriveFolderEntry,
                           "GDRIVE_NOT_CONFIGURED: no backup folder ID stored — configure via Settings");
}

std::string gdrive_multipart_body(std::string_view file_name, std::string_view folder_id, std::string_view bytes) {
  // The ordered variant keeps insertion order: for "a.zmbr" and "F1" the metadata is
  // {"name":"a.zmbr","parents":["F1"]}.
  nlohmann::ordered_json meta;
  meta["name"] = std::string(file_name);
  meta["parents"] = nlohmann::ordered_json::array({std::string(folder_id)});
  // With the default handler, dump() throws on invalid UTF-8. The replace handler substitutes
  // U+FFFD, so an odd file name cannot end the backup with an exception.
  const std::string metadata = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string body;
  // The delimiters, part headers and line breaks add 175 bytes with the current 22-character
  // boundary, so 200 spare bytes let the body be built in one allocation. A longer boundary would
  // only cost a reallocation.
  body.reserve(bytes.size() + metadata.size() + 200);
  body += fmt::format("--{}\r\n", kMultipartBoundary);
  body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
  body += metadata;
  body += "\r\n";
  body += fmt::format("--{}\r\n", kMultipartBoundary);
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += bytes;
  // The leading line break belongs to the delimiter, not to the archive bytes, and the two dashes
  // after the boundary mark the end of the last part.
  body += fmt::format("\r\n--{}--\r\n", kMultipartBoundary);
  return body;
}

Result<std::string> copy_to_unc(const std::string& folder, const fs::path& archive_path, const std::string& file_name) {
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec) return fail(fmt::format("Cannot access UNC path {}: {}", folder, ec.message()));
  const fs::path dest = fs::path(folder) / file_name;
  if (auto r = util::copy_file_atomic(archive_path, dest); !r)
    return fail(fmt::format("Failed to copy backup to {}: {}", lossy(dest), r.error().message));
  return lossy(dest);
}

// The archive is built in the backups folder for every target, and delivery starts from that file.
// When an upload or network copy fails, the call returns an error but the local archive stays.
Result<std::string> perform_automated_backup(const fs::path& app_data_dir, const records::BackupTarget& target,
                                             const BackupOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  const fs::path db_path = app_data_dir / db::kDatabaseFile;
  const fs::path folder = app_data_dir / kBackupsFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ec.message());
  const std::string file_name = archive_file_name(clock.now());
  const fs::path archive = folder / file_name;
  if (auto r = create_archive(db_path, archive, options); !r) return std::unexpected(r.error());

  switch (target.kind) {
    case records::BackupTarget::Kind::Local:
      log::info(kLog, "[backup] Local backup created: {}", lossy(archive));
      return lossy(archive);
    case records::BackupTarget::Kind::GDrive: return upload_to_gdrive(archive, file_name);
    case records::BackupTarget::Kind::Network: {
      auto dest = copy_to_unc(target.folder, archive, file_name);
      if (!dest) return dest;
      log::info(kLog, "[backup] Backup copied to network folder: {}", *dest);
      return dest;
    }
  }
  // Each case above returns, so only a kind without a case gets here.
  return fail("INTERNAL: unknown backup target");
}

// Picks the archive by modification time, not by the timestamp in its name, so a file with an
// older name but a later modification wins.
Result<std::string> perform_restore(const fs::path& app_data_dir, const records::BackupTarget& target) {
  const fs::path db_path = app_data_dir / db::kDatabaseFile;
  std::optional<fs::path> picked;
  switch (target.kind) {
    case records::BackupTarget::Kind::Local: {
      auto latest = find_latest_backup(app_data_dir / kBackupsFolder);
      if (!latest) return std::unexpected(latest.error());
      // The result has two layers: an outer error means the folder could not be listed, while an
      // empty optional means it was listed and held no archive.
      if (!*latest) return fail("No .zmbr backups found in local backup directory");
      picked = **latest;
      break;
    }
    case records::BackupTarget::Kind::Network: {
      auto latest = find_latest_backup(fs::path(target.folder));
      if (!latest) return fail(fmt::format("Cannot read UNC path {}: {}", target.folder, latest.error().message));
      if (!*latest) return fail(fmt::format("No .zmbr backups found at {}", target.folder));
      picked = **latest;
      break;
    }
    case records::BackupTarget::Kind::GDrive:
      return fail(
          "GDRIVE_RESTORE_NOT_IMPLEMENTED: Download the .zmbr file from Google Drive and use Local restore");
  }
  // Every case that reaches this point has filled `picked`. A newly added kind must fill it or
  // return, because dereferencing an empty optional is undefined.
  if (auto r = restore_archive(*picked, db_path); !r) return std::unexpected(r.error());
  return restored_reply(lossy(*picked));
}

Result<std::string> restore_from_path(const fs::path& app_data_dir, const std::string& path) {
  struct stat st {};
  // This checks only that the path resolves, following links, so a dangling link is "not found".
  // Neither the extension nor the file type is tested here; the content is left to
  // restore_archive.
  if (::stat(path.c_str(), &st) != 0) return fail(fmt::format("Backup file not found: {}", path));
  if (auto r = restore_archive(fs::path(path), app_data_dir / db::kDatabaseFile); !r)
    return std::unexpected(r.error());
  log::info(kLog, "[backup] Vault restored from {}", path);
  return restored_reply(path);
}

}  // namespace zembra::backup
