// The replication extension's cost on an encrypted file with the pool's settings, each against its bare
// baseline in the same run:
//  (a) a vault_documents-shaped row inserted, then one column updated, each its own transaction: marked
//      table vs an identical unmarked one (targets: insert at most 2x, update at most 1.5x);
//  (b) 10,000 changes of new rows from a peer merged in one transaction vs the same cells written by plain
//      INSERTs into an unmarked copy (target: at most 3x);
//  (c) the push's SELECT of the 1,000 newest of 200,000 changes vs the bare indexed SELECT of those rows
//      (target: at most 2x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "crsql/extension.h"
#include "db/pool.h"
#include "ratio.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

constexpr const char* kShape =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, external_id TEXT NOT NULL, title TEXT NOT NULL,"
    " content TEXT NOT NULL DEFAULT '', size_bytes INTEGER, hash_blake3 TEXT, updated_at TEXT, v INTEGER,"
    " UNIQUE (source, external_id))";

db::DbPool open_file(const fs::path& file) {
  crsql::register_extension();
  auto p = db::DbPool::open({.path = file.string(), .key = std::string(64, 'k')});
  if (!p) {
    std::fprintf(stderr, "open failed: %s\n", p.error().message.c_str());
    std::exit(1);
  }
  return *p;
}

struct Fixture {
  bench::BenchFolder folder;
  db::DbPool pool;
  int file_no = 0;
  Fixture() {
    pool = open_file(folder.root / "main.db");
    (void)pool.execute(std::string("CREATE TABLE marked") + kShape);
    (void)pool.execute(std::string("CREATE TABLE plain") + kShape);
    (void)pool.execute("CREATE INDEX plain_v ON plain (v)");
    (void)pool.execute("SELECT crsql_as_crr('marked')");
  }
  fs::path next_file() { return folder.root / ("f" + std::to_string(++file_no) + ".db"); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const char* kInsert =
    "INSERT INTO {} (source, external_id, title, content, size_bytes, hash_blake3, updated_at, v) "
    "VALUES ('files', ?1, 'A title of a document', 'Some content of the document, a few words long.', 4096, "
    "'0123456789abcdef0123456789abcdef', '2026-01-01 00:00:00', ?2)";

void insert_rows(benchmark::State& state, const std::string& table) {
  auto conn = *fixture().pool.acquire();
  std::string sql = kInsert;
  sql.replace(sql.find("{}"), 2, table);
  auto st = *conn->prepare(sql);
  static std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    (void)st.bind_all({"ins-" + std::to_string(n), n});
    (void)st.run();
    st.reset();
  }
}

void update_rows(benchmark::State& state, const std::string& table) {
  auto conn = *fixture().pool.acquire();
  auto st = *conn->prepare("UPDATE " + table + " SET title = ?1 WHERE id = ?2");
  auto ids = *conn->query("SELECT id FROM " + table + " ORDER BY id LIMIT 1000");
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    (void)st.bind_all({"title " + std::to_string(n), ids[static_cast<std::size_t>(n) % ids.size()][0]});
    (void)st.run();
    st.reset();
  }
}

void BM_InsertMarked(benchmark::State& s) { insert_rows(s, "marked"); }
void BM_InsertPlain(benchmark::State& s) { insert_rows(s, "plain"); }
void BM_UpdateMarked(benchmark::State& s) { update_rows(s, "marked"); }
void BM_UpdatePlain(benchmark::State& s) { update_rows(s, "plain"); }

// 10,000 changes of a peer: 2,000 new rows of five changes each (the row and four columns).
std::vector<db::Row> peer_changes() {
  static std::vector<db::Row> rows = [] {
    Fixture& f = fixture();
    db::DbPool peer = open_file(f.next_file());
    (void)peer.execute("CREATE TABLE marked (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
                       "external_id TEXT NOT NULL, title TEXT NOT NULL, size_bytes INTEGER, hash_blake3 TEXT, "
                       "updated_at TEXT, UNIQUE (source, external_id))");
    (void)peer.execute("SELECT crsql_as_crr('marked')");
    auto c = *peer.acquire();
    (void)c->exec("BEGIN");
    for (int i = 0; i < 2000; ++i)
      (void)c->execute("INSERT INTO marked (source, external_id, title, size_bytes, hash_blake3, updated_at) "
                       "VALUES ('files', ?1, 'A title', 4096, 'abcdef', '2026-01-01')",
                       {"peer-" + std::to_string(i)});
    (void)c->exec("COMMIT");
    auto out = *c->query(
        "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
        "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC",
        {0});
    return out;
  }();
  return rows;
}

void BM_ApplyPeerChanges(benchmark::State& state) {
  const auto rows = peer_changes();
  for (auto _ : state) {
    state.PauseTiming();
    db::DbPool target = open_file(fixture().next_file());
    (void)target.execute("CREATE TABLE marked (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
                         "external_id TEXT NOT NULL, title TEXT NOT NULL, size_bytes INTEGER, hash_blake3 TEXT, "
                         "updated_at TEXT, UNIQUE (source, external_id))");
    (void)target.execute("SELECT crsql_as_crr('marked')");
    auto c = *target.acquire();
    auto st = *c->prepare(
        "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", "
        "\"site_id\", \"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    state.ResumeTiming();
    (void)c->exec("BEGIN");
    for (const auto& r : rows) {
      for (int i = 0; i < 9; ++i) (void)st.bind(i + 1, r[static_cast<std::size_t>(i)]);
      if (!st.run()) state.SkipWithError("a change did not apply");
      st.reset();
    }
    (void)c->exec("COMMIT");
  }
}

void BM_ApplyPlainCells(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    db::DbPool target = open_file(fixture().next_file());
    (void)target.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
                         "external_id TEXT NOT NULL, title TEXT NOT NULL, size_bytes INTEGER, hash_blake3 TEXT, "
                         "updated_at TEXT, UNIQUE (source, external_id))");
    auto c = *target.acquire();
    auto st = *c->prepare("INSERT INTO plain (source, external_id, title, size_bytes, hash_blake3, updated_at) "
                          "VALUES ('files', ?1, 'A title', 4096, 'abcdef', '2026-01-01')");
    state.ResumeTiming();
    (void)c->exec("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      (void)st.bind_all({"peer-" + std::to_string(i)});
      (void)st.run();
      st.reset();
    }
    (void)c->exec("COMMIT");
  }
}

// 200,000 changes: 40,000 rows of five changes (the row and four columns), a version per 200 rows.
struct Backlog {
  db::DbPool pool;
  std::int64_t newest_mark = 0;  // the version after which 1,000 changes follow
  std::int64_t plain_mark = 0;
};

Backlog& backlog() {
  static Backlog b = [] {
    Fixture& f = fixture();
    Backlog out{open_file(f.next_file())};
    (void)out.pool.execute("CREATE TABLE marked (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
                           "external_id TEXT NOT NULL, title TEXT NOT NULL, size_bytes INTEGER, hash_blake3 TEXT, "
                           "updated_at TEXT, UNIQUE (source, external_id))");
    (void)out.pool.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, "
                           "external_id TEXT NOT NULL, title TEXT NOT NULL, size_bytes INTEGER, hash_blake3 TEXT, "
                           "updated_at TEXT, v INTEGER, UNIQUE (source, external_id))");
    (void)out.pool.execute("CREATE INDEX plain_v ON plain (v)");
    (void)out.pool.execute("SELECT crsql_as_crr('marked')");
    auto c = *out.pool.acquire();
    for (int batch = 0; batch < 200; ++batch) {
      (void)c->exec("BEGIN");
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(batch) + "-" + std::to_string(i);
        (void)c->execute("INSERT INTO marked (source, external_id, title, size_bytes, hash_blake3, updated_at) "
                         "VALUES ('files', ?1, 'A title', 4096, 'abcdef', '2026-01-01')", {key});
        (void)c->execute("INSERT INTO plain (source, external_id, title, size_bytes, hash_blake3, updated_at, v) "
                         "VALUES ('files', ?1, 'A title', 4096, 'abcdef', '2026-01-01', ?2)", {key, batch + 1});
      }
      (void)c->exec("COMMIT");
    }
    out.newest_mark = (*c->query_value("SELECT crsql_db_version()"))->as_int() - 1;
    out.plain_mark = 199;
    return out;
  }();
  return b;
}

void BM_NewestChanges(benchmark::State& state) {
  Backlog& b = backlog();
  auto c = *b.pool.acquire();
  auto st = *c->prepare(
      "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
      "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC");
  for (auto _ : state) {
    (void)st.bind(1, b.newest_mark);
    std::size_t n = 0;
    while (*st.step()) ++n;
    st.reset();
    if (n != 1000) state.SkipWithError("not 1,000 changes");
  }
}

void BM_NewestRowsBare(benchmark::State& state) {
  Backlog& b = backlog();
  auto c = *b.pool.acquire();
  auto st = *c->prepare("SELECT source, external_id, title, size_bytes, hash_blake3, updated_at, v FROM plain WHERE v > ?1 ORDER BY v");
  for (auto _ : state) {
    (void)st.bind(1, b.plain_mark);
    std::size_t n = 0;
    while (*st.step()) ++n;
    st.reset();
    if (n != 200) state.SkipWithError("not 200 rows");
  }
}

}  // namespace

BENCHMARK(BM_InsertPlain)->Iterations(2000);
BENCHMARK(BM_InsertMarked)->Iterations(2000);
BENCHMARK(BM_UpdatePlain)->Iterations(2000);
BENCHMARK(BM_UpdateMarked)->Iterations(2000);
BENCHMARK(BM_ApplyPlainCells)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPeerChanges)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewestRowsBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewestChanges)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return zembra::bench::run_with_ratios(argc, argv,
                                        {{"BM_InsertMarked", "BM_InsertPlain", "insert, marked vs unmarked"},
                                         {"BM_UpdateMarked", "BM_UpdatePlain", "update, marked vs unmarked"},
                                         {"BM_ApplyPeerChanges", "BM_ApplyPlainCells", "10,000 changes merged vs plain writes"},
                                         {"BM_NewestChanges", "BM_NewestRowsBare", "1,000 newest of 200,000 changes vs bare select"}});
}
