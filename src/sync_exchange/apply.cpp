#include "sync_exchange/apply.h"

#include <limits>

#include "db/change_value.h"
#include "platform/log.h"
#include "util/hex.h"

namespace zembra::crsql {
namespace {

std::string text_of(const nlohmann::json& change, const char* key) {
  auto it = change.find(key);
  return it != change.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t integer_of(const nlohmann::json& change, const char* key) {
  auto it = change.find(key);
  if (it == change.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

db::Blob blob_of(const nlohmann::json& change, const char* key) {
  auto bytes = util::from_hex(text_of(change, key));
  return bytes ? std::move(*bytes) : db::Blob{};
}

constexpr const char* kInsert =
    "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", "
    "\"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

}  // namespace

ChangeRow change_row(const nlohmann::json& change) {
  ChangeRow row;
  if (!change.is_object()) return row;
  row.table = text_of(change, "table");
  row.pk = blob_of(change, "pk");
  row.cid = text_of(change, "cid");
  if (auto it = change.find("val"); it != change.end()) row.val = db::change_value_to_sql(*it);
  row.col_version = integer_of(change, "col_version");
  row.db_version = integer_of(change, "db_version");
  row.site_id = blob_of(change, "site_id");
  row.cl = integer_of(change, "cl");
  row.seq = integer_of(change, "seq");
  return row;
}

Result<std::uint64_t> apply_changes(const db::DbPool& pool, const std::vector<nlohmann::json>& changes) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn, /*immediate=*/true);
  if (!tx) return std::unexpected(tx.error());
  auto insert = (*conn)->prepare(kInsert);
  std::uint64_t applied = 0;
  for (const auto& change : changes) {
    const ChangeRow row = change_row(change);
    Result<void> r = insert ? Result<void>{} : Result<void>(std::unexpected(insert.error()));
    if (r) r = (*conn)->exec("SAVEPOINT apply_row");
    if (r) {
      r = insert->bind_all({row.table, row.pk, row.cid, row.val, row.col_version, row.db_version, row.site_id, row.cl,
                            row.seq});
      if (r) r = insert->run();
      insert->reset();
      if (r) {
        r = (*conn)->exec("RELEASE apply_row");
      } else {
        (void)(*conn)->exec("ROLLBACK TO apply_row; RELEASE apply_row");
      }
    }
    if (r) {
      ++applied;
    } else {
      log::warn("crsql", "[crsql] apply_changes row failed ({}/{}): {}", row.table, row.cid, r.error().message);
    }
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  log::debug("crsql", "[crsql] apply_changes: {}/{} rows applied", applied, changes.size());
  return applied;
}

}  // namespace zembra::crsql
