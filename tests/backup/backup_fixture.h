#pragma once
// An application folder with a real encrypted database and an in-memory credential store, plus readers
// of the archives the backup writes.
#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/backup.h"
#include "db/db_fixture.h"
#include "platform/clock.h"

namespace zembra::test {

// One entry of an archive as libzip reads it.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint16_t method = 0;
  std::uint16_t encryption = 0;
  std::uint8_t opsys = 0;
  std::uint32_t attributes = 0;
  std::time_t mtime = 0;
};

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& archive) {
  std::vector<ZipEntry> out;
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(za, nullptr) << "not a readable archive: " << archive;
  if (!za) return out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    e.name = st.name;
    e.method = st.comp_method;
    e.encryption = st.encryption_method;
    e.mtime = st.mtime;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(f, nullptr);
    if (f) {
      char buf[65536];
      zip_int64_t k;
      while ((k = zip_fread(f, buf, sizeof buf)) > 0) e.data.append(buf, static_cast<std::size_t>(k));
      EXPECT_EQ(k, 0) << "entry " << e.name << " did not read cleanly";
      zip_fclose(f);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

// Writes an archive with the given entries (stored or deflated as libzip chooses) — for restore inputs.
inline void write_zip(const std::filesystem::path& archive, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), s, 0), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

class BackupTest : public DbTest {
 protected:
  std::filesystem::path app() const { return folders_.app_data_dir; }
  std::filesystem::path backups() const { return app() / "backups"; }
  std::filesystem::path escrow() const { return app() / "vault-key.escrow"; }

  // A real encrypted database with a table of numbered rows.
  db::DbPool open_with_rows(int n, const std::string& label = "row") {
    db::DbPool pool = open();
    EXPECT_TRUE(pool.execute("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, label TEXT NOT NULL)"));
    add_rows(pool, 0, n, label);
    return pool;
  }
  static void add_rows(const db::DbPool& pool, int from, int to, const std::string& label) {
    for (int i = from; i < to; ++i)
      EXPECT_TRUE(pool.execute("INSERT INTO items (id, label) VALUES (?1, ?2)", {i, label + std::to_string(i)}));
  }

  // Labels of the items in the database file at `path`, opened with the stored key.
  static std::vector<std::string> labels_in(const std::filesystem::path& path) {
    db::PoolOptions po;
    po.path = path.string();
    po.key = db::read_vault_key();
    po.max_connections = 1;
    auto pool = db::DbPool::open(po);
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().message);
    std::vector<std::string> out;
    if (!pool) return out;
    auto rows = pool->query("SELECT label FROM items ORDER BY id");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
    if (rows)
      for (auto& r : *rows) out.push_back(r[0].as_text());
    pool->close();
    return out;
  }

  // 2025-03-14 09:15:02 UTC
  platform::ManualClock clock_{std::chrono::system_clock::time_point{std::chrono::seconds(1741943702)}};
};

}  // namespace zembra::test
