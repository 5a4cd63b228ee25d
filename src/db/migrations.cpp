/*
 * Turns the SQL files embedded in the program into migration records and brings a database up to
 * date with them on one pooled connection. The recorded history is checked first: a row marked
 * unsuccessful, or a version that the set lacks, stops the run before any migration is applied.
 * Each unrecorded migration then runs in its own transaction together with its bookkeeping row, so
 * a failure undoes that migration alone and the next call resumes there. Two scans of the SQL text
 * find the replicated tables to announce as altered and the rebuilds that need foreign keys off.
 */
#include "db/migrations.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "db/migration_files.h"

namespace zembra::db {

Migration make_migration(std::int64_t version, std::string description, std::string_view sql) {
  Migration m;
  m.version = version;
  m.description = std::move(description);
  // Only a view is kept, so the caller's text must outlive the record.
  m.sql = sql;
  unsigned int n = 0;
  EVP_Digest(sql.data(), sql.size(), m.checksum.data(), &n, EVP_sha384(), nullptr);
  return m;
}

const std::vector<Migration>& migrations() {
  // Built once, on the first call, in the order of the embedded list; nothing sorts it here.
  static const std::vector<Migration> set = [] {
    std::vector<Migration> out;
    for (const auto& f : embedded::kMigrationFiles) {
      std::string_view name(f.name);                      // "0016_fts5_chunks.sql"
      // "0016_fts5_chunks.sql" is cut at its first underscore: "0016" is read as decimal 16, and
      // the rest becomes "fts5 chunks".
      std::int64_t version = std::stoll(std::string(name.substr(0, name.find('_'))));
      std::string desc(name.substr(name.find('_') + 1));
      desc.resize(desc.size() - 4);                       // ".sql"
      for (char& c : desc)
        if (c == '_') c = ' ';
      out.push_back(make_migration(version, std::move(desc),
                                   std::string_view(reinterpret_cast<const char*>(f.data), f.size)));
    }
    return out;
  }();
  return set;
}

namespace {

std::string bookkeeping_error(const Error& e) { return "while executing migrations: " + e.message; }

// The tables a migration names in ALTER TABLE that are marked for replication: the migration alters them
// between crsql_begin_alter and crsql_commit_alter, which marks them again for their new layout.
std::vector<std::string> altered_marked_tables(Connection& c, std::string_view sql) {
  std::vector<std::string> out;
  auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  // Only the SQL side is raised to upper case, so `w` must be given in capitals.
  auto word_at = [&](std::size_t i, std::string_view w) {
    if (i + w.size() > sql.size()) return false;
    for (std::size_t k = 0; k < w.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != w[k]) return false;
    return true;
  };
  for (std::size_t i = 0; i + 5 < sql.size(); ++i) {
    // ALTER counts only at the start of the text or after a blank or a semicolon, so the tail of a
    // longer word does not match.
    if (!word_at(i, "ALTER") || (i > 0 && !is_space(sql[i - 1]) && sql[i - 1] != ';')) continue;
    std::size_t j = i + 5;
    while (j < sql.size() && is_space(sql[j])) ++j;
    if (!word_at(j, "TABLE")) continue;
    j += 5;
    while (j < sql.size() && is_space(sql[j])) ++j;
    std::string name;
    // A quoted name runs to its closing character and may hold blanks: "my notes" and [my notes]
    // both give my notes. A bare name ends at the first character that is not a letter, digit or
    // underscore.
    const char quote = j < sql.size() && (sql[j] == '"' || sql[j] == '`' || sql[j] == '[') ? sql[j] : 0;
    if (quote) ++j;
    const char end = quote == '[' ? ']' : quote;
    while (j < sql.size() && (quote ? sql[j] != end : (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')))
      name += sql[j++];
    // A failed query counts as "not marked", which covers a database that has no crsql_marked
    // table. A table altered by several statements is listed once, so its alter is begun and
    // committed once.
    auto marked = c.query_value("SELECT 1 FROM crsql_marked WHERE name = ?1", {name});
    if (marked && *marked && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// The tables a migration rebuilds (a new table, the rows copied, the old one dropped and the new one
// renamed), named on lines "-- rebuilds: <table>". Such a migration runs with foreign keys off (a dropped
// parent would take its children with it) and is checked against them before it commits; a rebuilt
// marked table may come back with another identity.
std::vector<std::string> rebuilt_tables(std::string_view sql) {
  std::vector<std::string> out;
  constexpr std::string_view kTag = "-- rebuilds: ";
  for (std::size_t at = sql.find(kTag); at != std::string_view::npos; at = sql.find(kTag, at + 1)) {
    // The tag counts only at the start of a line; the same words further along a line are passed
    // over.
    if (at > 0 && sql[at - 1] != '\n') continue;
    std::size_t end = at + kTag.size();
    std::string name;
    while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) name += sql[end++];
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace

Result<void> run_migrations(const DbPool& pool, std::span<const Migration> set) {
  auto conn = pool.acquire();
  if (!conn) return fail(bookkeeping_error(conn.error()));
  Connection& c = conn->connection();

  if (auto r = c.exec(
          "CREATE TABLE IF NOT EXISTS _schema_migrations (\n"
          "    version BIGINT PRIMARY KEY,\n"
          "    description TEXT NOT NULL,\n"
          "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
          "    success BOOLEAN NOT NULL,\n"
          "    checksum BLOB NOT NULL,\n"
          "    execution_time BIGINT NOT NULL\n"
          ");");
      !r)
    return fail(bookkeeping_error(r.error()));

  // The code below writes only rows with success TRUE, so a false one came from elsewhere and its
  // migration is not retried.
  auto dirty = c.query_value("SELECT version FROM _schema_migrations WHERE success = false ORDER BY version LIMIT 1");
  if (!dirty) return fail(bookkeeping_error(dirty.error()));
  if (*dirty)
    return fail(fmt::format("migration {} is partially applied; fix and remove row from `_schema_migrations` table",
                            (*dirty)->as_int()));

  auto applied = c.query("SELECT version, checksum FROM _schema_migrations ORDER BY version");
  if (!applied) return fail(bookkeeping_error(applied.error()));

  auto find = [&](std::int64_t v) -> const Migration* {
    for (const auto& m : set)
      if (m.version == v) return &m;
    return nullptr;
  };
  for (const Row& r : *applied) {
    if (find(r[0].as_int()) == nullptr)
      return fail(fmt::format("migration {} was previously applied but is missing in the resolved migrations",
                              r[0].as_int()));
  }
  auto recorded = [&](std::int64_t v) -> const Row* {
    for (const Row& r : *applied)
      if (r[0].as_int() == v) return &r;
    return nullptr;
  };

  // Runs in the order of `set`, and any version without a row is applied, even one lower than
  // versions already recorded.
  for (const Migration& m : set) {
    if (const Row* r = recorded(m.version)) {
      const Blob& sum = (*r)[1].as_blob();
      if (sum.size() != m.checksum.size() || std::memcmp(sum.data(), m.checksum.data(), sum.size()) != 0)
        return fail(fmt::format("migration {} was previously applied but has been modified", m.version));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> rebuilt;
    // Only the marked tables among those named are kept for the crsql calls; whether foreign keys
    // go off depends on all the names, marked or not.
    for (auto& t : rebuilt_tables(m.sql)) {
      auto marked = c.query_value("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'crsql_marked'");
      if (marked && *marked) marked = c.query_value("SELECT 1 FROM crsql_marked WHERE name = ?1", {t});
      if (marked && *marked) rebuilt.push_back(std::move(t));
    }
    const bool keys_off = !rebuilt_tables(m.sql).empty();
    if (keys_off)
      if (auto r = c.exec("PRAGMA foreign_keys = OFF"); !r) return fail(bookkeeping_error(r.error()));
    // The setting belongs to the connection, which returns to the pool: every exit from here on
    // must call this, or later borrowers would run without foreign keys.
    auto keys_on = [&] {
      if (keys_off) (void)c.exec("PRAGMA foreign_keys = ON");
    };
    if (auto b = c.exec("BEGIN"); !b) {
      keys_on();
      return fail(bookkeeping_error(b.error()));
    }
    auto altered = altered_marked_tables(c, m.sql);
    // A rebuild ending in "ALTER TABLE notes_new RENAME TO notes" names only notes_new to the
    // scan; notes joins the list here.
    for (const auto& t : rebuilt)
      if (std::find(altered.begin(), altered.end(), t) == altered.end()) altered.push_back(t);
    auto alter = [&](const char* sql, const std::string& table) -> Result<void> {
      if (auto r = c.query_value(sql, {table}); !r) return std::unexpected(r.error());
      return {};
    };
    // `s` holds the first failure, and each later step runs only while it is still good.
    Result<void> s{};
    for (const auto& t : altered)
      if (s) s = alter("SELECT crsql_begin_alter(?1)", t);
    if (s) s = c.exec(m.sql);
    for (const auto& t : altered) {
      const bool renewed = std::find(rebuilt.begin(), rebuilt.end(), t) != rebuilt.end();
      if (s) s = alter(renewed ? "SELECT crsql_commit_alter(?1, 1)" : "SELECT crsql_commit_alter(?1)", t);
    }
    // With enforcement off, COMMIT would accept orphaned rows. The check returns one row per
    // violation in the whole database, and any of them fails the migration.
    if (s && keys_off) {
      auto broken = c.query("PRAGMA foreign_key_check");
      if (!broken) s = std::unexpected(broken.error());
      else if (!broken->empty())
        s = fail(fmt::format("{} rows would lose the row they refer to", broken->size()));
    }
    if (!s) {
      (void)c.exec("ROLLBACK");
      keys_on();
      return fail(fmt::format("while executing migration {}: {}", m.version, s.error().message));
    }
    // Inserted before COMMIT, so the schema change and its record are kept or lost together. The
    // time is not known yet; -1 stands in for it.
    Blob sum(m.checksum.begin(), m.checksum.end());
    if (auto ins = c.execute(
            "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
            "VALUES (?1, ?2, TRUE, ?3, -1)",
            {m.version, m.description, sum});
        !ins) {
      (void)c.exec("ROLLBACK");
      keys_on();
      return fail(bookkeeping_error(ins.error()));
    }
    // A failed COMMIT can leave the transaction open, and the connection must not go back to the
    // pool like that.
    if (auto cm = c.exec("COMMIT"); !cm) {
      (void)c.exec("ROLLBACK");
      keys_on();
      return fail(bookkeeping_error(cm.error()));
    }
    keys_on();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    // Outside the transaction: if this fails, the run reports an error, but the migration stays
    // applied and recorded, with -1 as its time.
    if (auto up = c.execute("UPDATE _schema_migrations SET execution_time = ?1 WHERE version = ?2",
                            {static_cast<std::int64_t>(ns), m.version});
        !up)
      return fail(bookkeeping_error(up.error()));
  }
  return {};
}

}  // namespace zembra::db
