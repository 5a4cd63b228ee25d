#pragma once
// Merging a received change set into this database through the replication extension's change table.
//
//   auto applied = crsql::apply_changes(pool, payload.changes);   // rows merged, or why nothing was
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "db/pool.h"
#include "util/result.h"

namespace zembra::crsql {

// The nine values of one received change row, taken leniently: a missing key or a value of another
// type gives the default ("" / empty blob / NULL / 0); integers outside the signed 64-bit range, numbers
// with a fraction and numeric strings give 0; "pk" and "site_id" are hex decoded as a whole (an odd
// length or any other character: an empty blob).
struct ChangeRow {
  std::string table{};
  db::Blob pk{};
  std::string cid{};
  db::Value val{};
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  db::Blob site_id{};
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};
ChangeRow change_row(const nlohmann::json& change);

// Applies the rows in order, in one transaction on one connection, each under a savepoint of its own: a
// row the database refuses is rolled back alone, logged and not counted. Returns the count of rows
// applied once the transaction has committed; when it cannot begin or commit, nothing is applied and
// the error comes back.
Result<std::uint64_t> apply_changes(const db::DbPool& pool, const std::vector<nlohmann::json>& changes);

}  // namespace zembra::crsql
