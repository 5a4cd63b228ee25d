#pragma once
// Records that devices of one organisation exchange to stay in step, and the rows of replication state:
// the replication message and its change rows, its reply, file requests, exchanged vault documents, the
// change journal and the offline operation queue.
//
//   std::string body = records::to_json(SyncPayload{org, node, changes});
//   auto frame = records::read_sync_frame(text);   // SyncPayload, or FileRequestPayload when the object's
//                                                  // "msg_type" is "file_request"
//   nlohmann::json change = records::crsql_change_from_row(row);   // never fails
//   auto docs = records::from_value<std::vector<RemoteDocument>>(args);
//   auto journal = records::from_json<std::vector<JournalEntry>>(text);
//   auto rows = records::read_rows<OfflineOperation>(stmt);        // lenient
//
// Change-row cell values (`val`): text -> JSON string, NULL -> null, integer -> JSON integer, real ->
// JSON number written with a fraction or exponent ("2.0"), BLOB -> the string "\u0000blob:" followed by
// the bytes in lower-case hex; a real that is not finite -> "\u0000real:inf" / "\u0000real:-inf". So the
// receiving device binds each cell with its own storage class (db::change_value_to_sql).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/record.h"
#include "records/row.h"

namespace zembra::records {

// One replication message: the JSON body of one sync frame.
struct SyncPayload {
  std::string org_id;
  std::string node_id;
  std::vector<nlohmann::json> changes;  // change rows, read as free JSON values
  bool operator==(const SyncPayload&) const = default;
};
constexpr auto record_description(std::type_identity<SyncPayload>) {
  return record<SyncPayload>("SyncPayload", field("org_id", &SyncPayload::org_id),
                             field("node_id", &SyncPayload::node_id), field("changes", &SyncPayload::changes));
}

// The receiver's answer to a SyncPayload whose rows it applied (rows it could not apply are logged there,
// not counted), and the epoch of its database (renewed by a restore from a backup), which the sender's
// mark of what that database holds belongs to, and the newest version it holds of the sender's database
// (a sender whose clock is behind it was put back behind the program's back).
struct SyncApplyResult {
  bool ok = true;
  std::uint64_t applied = 0;
  std::optional<std::int64_t> epoch;
  std::optional<std::int64_t> held;
  bool operator==(const SyncApplyResult&) const = default;
};
constexpr auto record_description(std::type_identity<SyncApplyResult>) {
  return record<SyncApplyResult>("SyncApplyResult", field("ok", &SyncApplyResult::ok),
                                 field("applied", &SyncApplyResult::applied),
                                 field("epoch", &SyncApplyResult::epoch), field("held", &SyncApplyResult::held));
}

// A change the sender passed over because it does not fit in a frame, named beside the change set's
// changes (the set's member "passed_over", left out when nothing was passed over; receivers of builds
// before it skip the member): the row's table, its packed identity in hex, the column and the size of
// its written value. The receiver keeps its earlier value and knows which row lacks a newer one.
struct PassedOver {
  std::string table;
  std::string pk;
  std::string cid;
  std::uint64_t bytes = 0;
  bool operator==(const PassedOver&) const = default;
};
constexpr auto record_description(std::type_identity<PassedOver>) {
  return record<PassedOver>("PassedOver", field("table", &PassedOver::table), field("pk", &PassedOver::pk),
                            field("cid", &PassedOver::cid), field("bytes", &PassedOver::bytes));
}

// A device asks a peer to push one file to it. In a frame it stands beside "msg_type": "file_request".
struct FileRequestPayload {
  std::string org_id;
  std::string source_path;
  std::string receiver_addr;
  bool operator==(const FileRequestPayload&) const = default;
};
constexpr auto record_description(std::type_identity<FileRequestPayload>) {
  return record<FileRequestPayload>("FileRequestPayload", field("org_id", &FileRequestPayload::org_id),
                                    field("source_path", &FileRequestPayload::source_path),
                                    field("receiver_addr", &FileRequestPayload::receiver_addr));
}

// One vault document as exported by one device and received by another.
struct RemoteDocument {
  std::string node_id;
  std::string entity_id;
  std::uint64_t updated_at_ms = 0;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::string> hash_blake3;
  std::string source;
  std::string external_id;
  std::string title;
  std::string content;
  bool operator==(const RemoteDocument&) const = default;
};
constexpr auto record_description(std::type_identity<RemoteDocument>) {
  return record<RemoteDocument>(
      "RemoteDocument", field("node_id", &RemoteDocument::node_id), field("entity_id", &RemoteDocument::entity_id),
      field("updated_at_ms", &RemoteDocument::updated_at_ms), field("size_bytes", &RemoteDocument::size_bytes),
      field("hash_blake3", &RemoteDocument::hash_blake3), field("source", &RemoteDocument::source),
      field("external_id", &RemoteDocument::external_id), field("title", &RemoteDocument::title),
      field("content", &RemoteDocument::content));
}

// One entry of the change journal (table sync_journal). Rows are read strictly, by name.
struct JournalEntry {
  std::string id;
  std::string table_name;
  std::string row_id;
  std::string operation;  // "INSERT", "UPDATE", "DELETE" (the handover writes no entry of its own); not checked
  std::optional<std::string> payload;
  std::string created_at;
  bool operator==(const JournalEntry&) const = default;
};
constexpr auto record_description(std::type_identity<JournalEntry>) {
  return record<JournalEntry>("JournalEntry", field("id", &JournalEntry::id),
                              field("table_name", &JournalEntry::table_name), field("row_id", &JournalEntry::row_id),
                              field("operation", &JournalEntry::operation), field("payload", &JournalEntry::payload),
                              field("created_at", &JournalEntry::created_at));
}
constexpr auto row_description(std::type_identity<JournalEntry>) {
  return row_mapping<JournalEntry>(RowMode::Strict, column("id", &JournalEntry::id),
                                   column("table_name", &JournalEntry::table_name),
                                   column("row_id", &JournalEntry::row_id),
                                   column("operation", &JournalEntry::operation),
                                   column("payload", &JournalEntry::payload),
                                   column("created_at", &JournalEntry::created_at));
}

// One row of the offline operation queue, read leniently by name (an unreadable column: 0 or "").
struct OfflineOperation {
  std::int64_t id = 0;
  std::string op_type;
  std::string operation;
  std::string created_at;
  std::int64_t retry_count = 0;
  bool operator==(const OfflineOperation&) const = default;
};
constexpr auto row_description(std::type_identity<OfflineOperation>) {
  return row_mapping<OfflineOperation>(RowMode::Lenient, column("id", &OfflineOperation::id),
                                       column("op_type", &OfflineOperation::op_type),
                                       column("operation", &OfflineOperation::operation),
                                       column("created_at", &OfflineOperation::created_at),
                                       column("retry_count", &OfflineOperation::retry_count));
}

// A sync frame's body: a file request when its object's "msg_type" is "file_request" (read from the parsed
// value, object or array form), else a SyncPayload read from the text.
using SyncFrame = std::variant<SyncPayload, FileRequestPayload>;
Result<SyncFrame> read_sync_frame(std::string_view text);

// One change row from a row of a query over crsql_changes selecting at least table, pk, cid, val,
// col_version, db_version, site_id, cl and seq (by name, any order). Never fails: a column that cannot
// be read gives "", null or 0. Members are written in byte order of their keys.
nlohmann::json crsql_change_from_row(const Row& row);

// How many bytes the change row's `val` takes written, read from the row without copying the value (a
// text's bytes, a BLOB's tagged hex; a number or NULL counts 0): a change is too large for a frame by its
// value before it is turned into JSON.
std::size_t crsql_change_value_size(const Row& row);

// Change rows of every row of a stepped query, in row order (a step failure is returned).
Result<std::vector<nlohmann::json>> crsql_changes_from_rows(sqlite3_stmt* stmt);

// The tags of the typed `val` forms.
inline constexpr std::string_view kBlobValueTag{"\0blob:", 6};
inline constexpr std::string_view kRealValueTag{"\0real:", 6};

}  // namespace zembra::records
