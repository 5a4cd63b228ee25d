#pragma once
// Records of the connectors subsystem: the connector row (also its reply to the UI) and its sync status,
// the arguments that create a connector, NAS credentials, the Google Drive listing replies, the backend
// service's Google replies, the Drive connection status and the agent's tool-call block.
//
//   auto c = records::read_row<Connector>(stmt);           // lenient: never fails on a column
//   std::string reply = records::to_json(connectors);       // NAS password redacted (below)
//   auto p = records::from_value<CreateConnectorParams>(args["params"]);
//   auto creds = records::from_json<NasCredentials>(*c->credentials_json->text);
//   auto page = records::from_json<FileListResponse>(body);
//
// `credentials_json` is kept as stored (a NAS password there is sealed at rest with
// config::seal_credentials_json), but whenever a connector is written as JSON the password is replaced by
// kRedactedPassword: the UI never receives it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.h"
#include "records/row.h"

namespace zembra::records {

enum class ConnectorSyncStatus { Pending, Syncing, Complete, Incomplete, Failed };
constexpr auto enum_description(std::type_identity<ConnectorSyncStatus>) {
  return enumeration<ConnectorSyncStatus>(
      "ConnectorSyncStatus", variant(ConnectorSyncStatus::Pending, "PENDING"),
      variant(ConnectorSyncStatus::Syncing, "SYNCING"), variant(ConnectorSyncStatus::Complete, "COMPLETE"),
      variant(ConnectorSyncStatus::Incomplete, "INCOMPLETE"), variant(ConnectorSyncStatus::Failed, "FAILED"));
}

inline constexpr std::string_view kRedactedPassword = "********";

// The vault's source_path of a document a connector pulled begins with this ("connector:{id}/{external
// id}"): such a path names no file, and the checks for vanished files leave it alone.
inline constexpr std::string_view kConnectorSourcePrefix = "connector:";

// The connector's credentials as JSON text, exactly as stored. Written to JSON as a string with the NAS
// password replaced (see redact_credentials).
struct CredentialsText {
  std::string text;
  bool operator==(const CredentialsText&) const = default;
};

// The credentials text with the value of a NAS password replaced by kRedactedPassword: the member
// "password" of an object, or the fourth element of the NAS credentials' array form. A text that is not
// a JSON object or array is replaced as a whole (it may hold anything).
std::string redact_credentials(std::string_view credentials_json);

template <>
struct Kind<CredentialsText> {
  static std::string expected() { return "a string"; }
  template <class Cur>
  static Result<void> read(Cur& c, CredentialsText& out) {
    return Kind<std::string>::read(c, out.text);
  }
  static void write(JsonWriter& w, const CredentialsText& v) { w.string(redact_credentials(v.text)); }
};
template <>
struct ColumnKind<std::optional<CredentialsText>> {
  static Result<std::optional<CredentialsText>> read(const Row& r, Col c) {
    auto v = r.optional_text(c);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<CredentialsText>();
    return std::optional<CredentialsText>(CredentialsText{std::move(**v)});
  }
};

// One row of the table `connectors`, and the connector as sent to the UI.
struct Connector {
  std::string id;
  std::string connector_type;  // "gdrive" or "nas_smb"; not checked here
  std::string display_name;
  std::optional<CredentialsText> credentials_json;
  std::string root_path;
  ConnectorSyncStatus sync_status = ConnectorSyncStatus::Pending;
  std::optional<std::string> last_full_sync_at;
  std::optional<std::string> last_sync_error;
  std::int64_t retry_count = 0;
  std::optional<std::string> next_retry_at;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Connector&) const = default;
};
constexpr auto record_description(std::type_identity<Connector>) {
  return record<Connector>(
      "Connector", field("id", &Connector::id), field("connector_type", &Connector::connector_type),
      field("display_name", &Connector::display_name), field("credentials_json", &Connector::credentials_json),
      field("root_path", &Connector::root_path), field("sync_status", &Connector::sync_status),
      field("last_full_sync_at", &Connector::last_full_sync_at),
      field("last_sync_error", &Connector::last_sync_error), field("retry_count", &Connector::retry_count),
      field("next_retry_at", &Connector::next_retry_at), field("created_at", &Connector::created_at),
      field("updated_at", &Connector::updated_at));
}
// Lenient: an unreadable or unknown sync_status (case matters) is PENDING; other columns "", absent, 0.
constexpr auto row_description(std::type_identity<Connector>) {
  return row_mapping<Connector>(
      RowMode::Lenient, column("sync_status", &Connector::sync_status), column("id", &Connector::id),
      column("connector_type", &Connector::connector_type), column("display_name", &Connector::display_name),
      column("root_path", &Connector::root_path), column("created_at", &Connector::created_at),
      column("updated_at", &Connector::updated_at), column("credentials_json", &Connector::credentials_json),
      column("last_full_sync_at", &Connector::last_full_sync_at),
      column("last_sync_error", &Connector::last_sync_error), column("next_retry_at", &Connector::next_retry_at),
      column("retry_count", &Connector::retry_count));
}

// The argument `params` of connector_create.
struct CreateConnectorParams {
  std::string id;
  std::string connector_type;
  std::string display_name;
  std::optional<std::string> credentials_json;
  std::string root_path;
  bool operator==(const CreateConnectorParams&) const = default;
};
constexpr auto record_description(std::type_identity<CreateConnectorParams>) {
  return record<CreateConnectorParams>(
      "CreateConnectorParams", field("id", &CreateConnectorParams::id),
      field("connector_type", &CreateConnectorParams::connector_type),
      field("display_name", &CreateConnectorParams::display_name),
      field("credentials_json", &CreateConnectorParams::credentials_json),
      field("root_path", &CreateConnectorParams::root_path));
}

// The credentials of a NAS connector, held as JSON text in `credentials_json`.
struct NasCredentials {
  std::string host;
  std::string share;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  std::optional<std::string> root_subpath;
  bool operator==(const NasCredentials&) const = default;
};
constexpr auto record_description(std::type_identity<NasCredentials>) {
  return record<NasCredentials>("NasCredentials", field("host", &NasCredentials::host),
                                field("share", &NasCredentials::share), field("username", &NasCredentials::username),
                                field("password", &NasCredentials::password), field("domain", &NasCredentials::domain),
                                field("root_subpath", &NasCredentials::root_subpath));
}

// Google Drive API (v3) file listing.
struct DriveFile {
  std::string id;
  std::string name;
  std::string mimeType;
  std::optional<std::string> modifiedTime{};  // RFC 3339, when the listing asked for it
  bool operator==(const DriveFile&) const = default;
};
constexpr auto record_description(std::type_identity<DriveFile>) {
  return record<DriveFile>("DriveFile", field("id", &DriveFile::id), field("name", &DriveFile::name),
                           field("mimeType", &DriveFile::mimeType), defaulted("modifiedTime", &DriveFile::modifiedTime));
}
struct FileListResponse {
  std::vector<DriveFile> files;
  std::optional<std::string> nextPageToken;
  bool operator==(const FileListResponse&) const = default;
};
constexpr auto record_description(std::type_identity<FileListResponse>) {
  return record<FileListResponse>("FileListResponse", field("files", &FileListResponse::files),
                                  field("nextPageToken", &FileListResponse::nextPageToken));
}

// Replies of the backend service's Google endpoints.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds or milliseconds
  std::optional<std::string> error;
  bool operator==(const TokenResponse&) const = default;
};
constexpr auto record_description(std::type_identity<TokenResponse>) {
  return record<TokenResponse>("TokenResponse", field("access_token", &TokenResponse::access_token),
                               field("expires_at", &TokenResponse::expires_at), field("error", &TokenResponse::error));
}
struct AuthUrlResponse {
  std::optional<std::string> url;
  std::optional<std::string> error;
  bool operator==(const AuthUrlResponse&) const = default;
};
constexpr auto record_description(std::type_identity<AuthUrlResponse>) {
  return record<AuthUrlResponse>("AuthUrlResponse", field("url", &AuthUrlResponse::url),
                                 field("error", &AuthUrlResponse::error));
}
struct PurposeStatus {
  bool connected = false;
  std::optional<std::string> accountEmail;
  bool operator==(const PurposeStatus&) const = default;
};
constexpr auto record_description(std::type_identity<PurposeStatus>) {
  return record<PurposeStatus>("PurposeStatus", field("connected", &PurposeStatus::connected),
                               field("accountEmail", &PurposeStatus::accountEmail));
}
struct StatusData {
  std::optional<PurposeStatus> drive;
  bool operator==(const StatusData&) const = default;
};
constexpr auto record_description(std::type_identity<StatusData>) {
  return record<StatusData>("StatusData", field("drive", &StatusData::drive));
}
struct StatusResponse {
  std::optional<StatusData> data;
  bool operator==(const StatusResponse&) const = default;
};
constexpr auto record_description(std::type_identity<StatusResponse>) {
  return record<StatusResponse>("StatusResponse", field("data", &StatusResponse::data));
}
struct Folder {
  std::string id;
  bool operator==(const Folder&) const = default;
};
constexpr auto record_description(std::type_identity<Folder>) {
  return record<Folder>("Folder", field("id", &Folder::id));
}
struct FolderResponse {
  std::optional<Folder> folder;
  bool operator==(const FolderResponse&) const = default;
};
constexpr auto record_description(std::type_identity<FolderResponse>) {
  return record<FolderResponse>("FolderResponse", field("folder", &FolderResponse::folder));
}

// The reply of gdrive_connection_status.
struct GdriveConnectionStatus {
  bool connected = false;
  std::optional<std::string> email;
  bool operator==(const GdriveConnectionStatus&) const = default;
};
constexpr auto record_description(std::type_identity<GdriveConnectionStatus>) {
  return record<GdriveConnectionStatus>("GdriveConnectionStatus",
                                        field("connected", &GdriveConnectionStatus::connected),
                                        field("email", &GdriveConnectionStatus::email));
}

// One tool call the model wrote as a fenced block (the text between the fences).
struct ToolCall {
  std::string id;        // the tool's name
  nlohmann::json args;   // normally an object; any JSON value reads
  bool operator==(const ToolCall&) const = default;
};
constexpr auto record_description(std::type_identity<ToolCall>) {
  return record<ToolCall>("ToolCall", field("id", &ToolCall::id), field("args", &ToolCall::args));
}

}  // namespace zembra::records
