/*
 * Turns frame text into a typed message, and rows of a change query into JSON.
 * crsql_changes_from_rows steps the statement and passes each row to crsql_change_from_row, which
 * swaps read errors for defaults so that one odd column does not stop the set. The size function
 * must keep to the text and BLOB forms that cell_value writes, or its count drifts from the real
 * value.
 */
#include "records/replication.h"

#include <cmath>

#include <sqlite3.h>

#include "util/hex.h"

namespace zembra::records {
namespace {

// Drops the error of a failed read and yields the fallback; a pk that is not a BLOB thus ends up
// as "".
template <class T>
T or_default(Result<T> r, T fallback = T{}) {
  return r ? std::move(*r) : std::move(fallback);
}

nlohmann::json cell_value(const Row& row) {
  auto idx = row.locate("val");
  if (!idx) return nullptr;
  sqlite3_stmt* st = row.statement();
  switch (sqlite3_column_type(st, *idx)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(st, *idx);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, *idx);
      if (std::isfinite(d)) return d;
      if (std::isnan(d)) return nullptr;  // SQLite stores no NaN; never reached
      return std::string(kRealValueTag) + (d > 0 ? "inf" : "-inf");
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, *idx));
      // The length is asked for after the text pointer, because fetching the text may convert it
      // to UTF-8 and change its byte count.
      return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, *idx)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, *idx));
      const int n = sqlite3_column_bytes(st, *idx);
      std::span<const std::uint8_t> bytes(p, p ? static_cast<std::size_t>(n) : 0);
      return std::string(kBlobValueTag) + util::to_hex(bytes);
    }
    default: return nullptr;
  }
}

}  // namespace

Result<SyncFrame> read_sync_frame(std::string_view text) {
  auto value = from_json<nlohmann::json>(text);
  if (value && value->is_object()) {
    auto it = value->find("msg_type");
    if (it != value->end() && it->is_string() && it->get_ref<const std::string&>() == "file_request") {
      auto req = from_value<FileRequestPayload>(*value);
      if (!req) return std::unexpected(req.error());
      return SyncFrame(std::move(*req));
    }
  }
  // Other msg_type values, non-objects and unparsable text all land here, so malformed JSON is
  // reported by this second parse.
  auto payload = from_json<SyncPayload>(text);
  if (!payload) return std::unexpected(payload.error());
  return SyncFrame(std::move(*payload));
}

nlohmann::json crsql_change_from_row(const Row& row) {
  nlohmann::json out = nlohmann::json::object();  // written in byte order of the keys
  out["table"] = or_default(row.text("table"));
  out["pk"] = util::to_hex(or_default(row.bytes("pk")));
  out["cid"] = or_default(row.text("cid"));
  out["val"] = cell_value(row);
  out["col_version"] = or_default<std::int64_t>(row.i64("col_version"));
  out["db_version"] = or_default<std::int64_t>(row.i64("db_version"));
  out["site_id"] = util::to_hex(or_default(row.bytes("site_id")));
  out["cl"] = or_default<std::int64_t>(row.i64("cl"));
  out["seq"] = or_default<std::int64_t>(row.i64("seq"));
  return out;
}

std::size_t crsql_change_value_size(const Row& row) {
  auto idx = row.locate("val");
  if (!idx) return 0;
  sqlite3_stmt* st = row.statement();
  switch (sqlite3_column_type(st, *idx)) {
    case SQLITE_TEXT: return static_cast<std::size_t>(sqlite3_column_bytes(st, *idx));
    // Two hex digits per byte after the six-byte tag: a 10-byte BLOB counts 6 + 20 = 26.
    case SQLITE_BLOB: return kBlobValueTag.size() + 2 * static_cast<std::size_t>(sqlite3_column_bytes(st, *idx));
    default: return 0;
  }
}

Result<std::vector<nlohmann::json>> crsql_changes_from_rows(sqlite3_stmt* stmt) {
  std::vector<nlohmann::json> out;
  auto r = for_each_row(stmt, [&](const Row& row) -> Result<void> {
    out.push_back(crsql_change_from_row(row));
    return {};
  });
  // Rows gathered before a failed step are dropped: the caller gets the full set or an error.
  if (!r) return std::unexpected(r.error());
  return out;
}


}  // namespace zembra::records
