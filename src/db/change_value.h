#pragma once
// What a replication change row's cell value binds as on the receiving device: the inverse of the typed
// `val` forms of records/replication.h.
//
//   db::Value cell = db::change_value_to_sql(change["val"]);
#include <nlohmann/json.hpp>

#include "db/connection.h"

namespace zembra::db {

// The SQL value a change row's `val` stands for: a string is text unless it carries the blob or real
// tag; an integer is an integer, any other number a real; everything else (null, booleans, arrays,
// objects, a tagged string that does not decode) is NULL.
Value change_value_to_sql(const nlohmann::json& val);

}  // namespace zembra::db
