#pragma once
// A replica for the replication tests: a real SQLCipher file opened by a pool with the program's settings,
// holding tables shaped like the replicated ones of the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "crsql/extension.h"
#include "db/pool.h"

namespace zembra::test {

// Tables shaped like ours: a two-column natural key, a content-hash key, a child with an integer foreign
// key and a cascade, a text primary key.
inline constexpr const char* kReplicaSchema = R"sql(
CREATE TABLE docs (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, external_id TEXT NOT NULL,
    title TEXT NOT NULL, size INTEGER, UNIQUE (source, external_id));
CREATE TABLE files (id INTEGER PRIMARY KEY AUTOINCREMENT, hash TEXT UNIQUE, name TEXT NOT NULL,
    deleted BOOLEAN NOT NULL DEFAULT FALSE, model TEXT NOT NULL DEFAULT 'm1');
CREATE TABLE parts (id INTEGER PRIMARY KEY AUTOINCREMENT, file_id INTEGER NOT NULL, idx INTEGER NOT NULL DEFAULT 0,
    content TEXT NOT NULL, FOREIGN KEY (file_id) REFERENCES files(id) ON DELETE CASCADE);
CREATE UNIQUE INDEX parts_file_idx ON parts (file_id, idx);
CREATE TABLE tags (name TEXT PRIMARY KEY, color TEXT, weight REAL);
)sql";

inline constexpr const char* kChangesSql =
    "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
    "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC";
inline constexpr const char* kApplySql =
    "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", "
    "\"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

struct Replica {
  db::DbPool pool;

  static Replica open(const std::filesystem::path& file, bool with_schema = true) {
    crsql::register_extension();
    auto p = db::DbPool::open({.path = file.string(), .key = std::string(64, 'k')});
    EXPECT_TRUE(p) << (p ? "" : p.error().message);
    Replica r{*p};
    if (with_schema) {
      auto c = r.pool.acquire();
      EXPECT_TRUE((*c)->exec(kReplicaSchema));
      for (const char* t : {"docs", "files", "parts", "tags"}) r.must(std::string("SELECT crsql_as_crr('") + t + "')");
    }
    return r;
  }

  void must(const std::string& sql, db::Params params = {}) {
    auto r = pool.execute(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  // A script of statements without parameters, on one connection.
  void script(const std::string& sql) {
    auto c = pool.acquire();
    ASSERT_TRUE(c) << c.error().message;
    auto r = (*c)->exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }

  std::int64_t version() const { return (*pool.query_value("SELECT crsql_db_version()"))->as_int(); }

  std::vector<db::Row> changes_since(std::int64_t mark) const {
    auto rows = pool.query(kChangesSql, {mark});
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    return rows ? *rows : std::vector<db::Row>{};
  }

  // Applies the rows in one transaction, as a peer's listener does; returns the error of each failed row.
  std::vector<std::string> apply(const std::vector<db::Row>& rows) {
    std::vector<std::string> errors;
    auto c = pool.acquire();
    EXPECT_TRUE((*c)->exec("BEGIN"));
    for (const auto& r : rows) {
      auto done = (*c)->execute(kApplySql, {r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8]});
      if (!done) errors.push_back(done.error().message);
    }
    EXPECT_TRUE((*c)->exec("COMMIT"));
    return errors;
  }
};

}  // namespace zembra::test
