#pragma once
// The schema of zembra.db: numbered forward migrations compiled into the program
// (src/db/migrations/NNNN_description.sql), applied in ascending version, each in its own transaction,
// and recorded in the bookkeeping table `_schema_migrations` with the SHA-384 of its exact text.
// A shipped migration never changes; a schema change is a new file with the next number.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::db {

inline constexpr std::string_view kMigrationsTable = "_schema_migrations";

struct Migration {
  std::int64_t version = 0;
  std::string description;  // words of the file name after the version, underscores read as blanks
  std::string_view sql;     // exact text
  std::array<std::uint8_t, 48> checksum{};  // SHA-384 of `sql`
};

// The migration set of this program, ascending by version.
const std::vector<Migration>& migrations();

// Builds a migration record (checksum computed from the text); used by the set above and by tests.
Migration make_migration(std::int64_t version, std::string description, std::string_view sql);

// Applies the migrations that the database lacks, on one connection of the pool. Error texts:
//   "while executing migration {}: {}"                                        a statement failed
//   "migration {} was previously applied but has been modified"               checksum differs
//   "migration {} was previously applied but is missing in the resolved migrations"
//   "migration {} is partially applied; fix and remove row from `_schema_migrations` table"
//   "while executing migrations: {}"                                          bookkeeping failures
Result<void> run_migrations(const DbPool& pool, std::span<const Migration> set);
inline Result<void> run_migrations(const DbPool& pool) { return run_migrations(pool, migrations()); }

}  // namespace zembra::db
