// The replication extension's cost on an encrypted file with the pool's settings, each against its bare
// baseline in the same run:
//  (a) a vault_documents-shaped row inserted, then one column updated, each its own transaction: marked
//      table vs an identical unmarked one (targets: insert at most 2x, update at most 1.5x);
//  (b) 10,000 changes of new rows from a peer merged in one transaction vs the same 10,000 cells written
//      into an unmarked copy by plain statements, one per change (the row's creation an INSERT, each column
//      an UPDATE by the row's natural key), in one transaction too (target: at most 3x);
//  (c) the push's SELECT of the 1,000 newest of 200,000 changes vs the bare indexed SELECT of the same
//      1,000 change rows (nine values each) kept in an ordinary table indexed on (db_version, seq)
//      (target: at most 2x).
// Two more ratios are printed for reference, against a lower floor that does not do the same work: (b)
// against the 2,000 rows inserted whole with the same values, and (c) against reading the 200 rows the
// 1,000 changes describe. Opening and closing a database is left out of every timing.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "crsql/extension.h"
#include "crsql/pk.h"
#include "db/pool.h"
#include "ratio.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

constexpr const char* kShape =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, external_id TEXT NOT NULL, title TEXT NOT NULL,"
    " content TEXT NOT NULL DEFAULT '', size_bytes INTEGER, hash_blake3 TEXT, updated_at TEXT, v INTEGER,"
    " UNIQUE (source, external_id))";

// The peer's table and the targets' (b), and the backlog's marked table (c).
constexpr const char* kPeerShape =
    " (id INTEGER PRIMARY KEY AUTOINCREMENT, source TEXT NOT NULL, external_id TEXT NOT NULL, title TEXT NOT NULL,"
    " size_bytes INTEGER, hash_blake3 TEXT, updated_at TEXT, UNIQUE (source, external_id))";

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
    // The same shape and indexes on both sides: the marked table has no index on v either.
    (void)pool.execute(std::string("CREATE TABLE plain") + kShape);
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
const std::vector<db::Row>& peer_changes() {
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

// A fresh target file for one timed run; built and closed outside the timing.
struct Target {
  db::DbPool pool;
  std::optional<db::PooledConnection> conn;
  std::vector<db::Statement> statements;
};

std::unique_ptr<Target> new_target(bool marked) {
  auto t = std::make_unique<Target>();
  t->pool = open_file(fixture().next_file());
  (void)t->pool.execute(std::string(marked ? "CREATE TABLE marked" : "CREATE TABLE plain") + kPeerShape);
  if (marked) (void)t->pool.execute("SELECT crsql_as_crr('marked')");
  t->conn.emplace(*t->pool.acquire());
  return t;
}

void BM_ApplyPeerChanges(benchmark::State& state) {
  const auto& rows = peer_changes();
  std::unique_ptr<Target> t;
  for (auto _ : state) {
    state.PauseTiming();
    t.reset();
    t = new_target(true);
    t->statements.push_back(*(*t->conn)->prepare(
        "INSERT INTO crsql_changes (\"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", "
        "\"site_id\", \"cl\", \"seq\") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    auto& st = t->statements[0];
    state.ResumeTiming();
    (void)(*t->conn)->exec("BEGIN");
    for (const auto& r : rows) {
      for (int i = 0; i < 9; ++i) (void)st.bind(i + 1, r[static_cast<std::size_t>(i)]);
      if (!st.run()) state.SkipWithError("a change did not apply");
      st.reset();
    }
    (void)(*t->conn)->exec("COMMIT");
  }
  // The last target closes here, after the timed loop.
}

// The same changes as plain writes: the row's natural key decoded from pk, the column as its index.
struct PlainChange {
  db::Value source, external_id;
  int column = -1;  // -1: the row's creation
  db::Value val;
};

const std::vector<PlainChange>& plain_changes() {
  static std::vector<PlainChange> out = [] {
    const char* cols[] = {"title", "size_bytes", "hash_blake3", "updated_at"};
    std::vector<PlainChange> v;
    for (const auto& r : peer_changes()) {
      const auto& b = r[1].as_blob();
      auto ids = crsql::unpack(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
      if (!ids || ids->size() != 2) std::abort();
      PlainChange c{std::get<std::string>((*ids)[0].v), std::get<std::string>((*ids)[1].v), -1, r[3]};
      const std::string cid = r[2].as_text();
      for (int i = 0; i < 4; ++i)
        if (cid == cols[i]) c.column = i;
      v.push_back(std::move(c));
    }
    return v;
  }();
  return out;
}

void BM_ApplyPlainChanges(benchmark::State& state) {
  const auto& changes = plain_changes();
  std::unique_ptr<Target> t;
  for (auto _ : state) {
    state.PauseTiming();
    t.reset();
    t = new_target(false);
    auto& c = **t->conn;
    // The creation gives the NOT NULL title its empty value, as a merge does until the title's own change.
    t->statements.push_back(*c.prepare("INSERT INTO plain (source, external_id, title) VALUES (?1, ?2, '')"));
    for (const char* col : {"title", "size_bytes", "hash_blake3", "updated_at"})
      t->statements.push_back(*c.prepare(std::string("UPDATE plain SET ") + col +
                                         " = ?3 WHERE source = ?1 AND external_id = ?2"));
    state.ResumeTiming();
    (void)c.exec("BEGIN");
    for (const auto& ch : changes) {
      auto& st = t->statements[static_cast<std::size_t>(ch.column + 1)];
      (void)st.bind(1, ch.source);
      (void)st.bind(2, ch.external_id);
      if (ch.column >= 0) (void)st.bind(3, ch.val);
      if (!st.run()) state.SkipWithError("a plain write failed");
      st.reset();
    }
    (void)c.exec("COMMIT");
  }
  // The last target closes here, after the timed loop.
}

void BM_ApplyPlainRows(benchmark::State& state) {
  std::unique_ptr<Target> t;
  for (auto _ : state) {
    state.PauseTiming();
    t.reset();
    t = new_target(false);
    auto& c = **t->conn;
    t->statements.push_back(*c.prepare("INSERT INTO plain (source, external_id, title, size_bytes, hash_blake3, "
                                       "updated_at) VALUES ('files', ?1, 'A title', 4096, 'abcdef', '2026-01-01')"));
    auto& st = t->statements[0];
    state.ResumeTiming();
    (void)c.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      (void)st.bind_all({"peer-" + std::to_string(i)});
      (void)st.run();
      st.reset();
    }
    (void)c.exec("COMMIT");
  }
  // The last target closes here, after the timed loop.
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
    // The same change rows in an ordinary table, indexed as the clock is.
    (void)out.pool.execute("CREATE TABLE feed (tbl TEXT, pk BLOB, cid TEXT, val, col_version INTEGER, "
                           "db_version INTEGER, site_id BLOB, cl INTEGER, seq INTEGER)");
    (void)out.pool.execute("CREATE INDEX feed_version ON feed (db_version, seq)");
    (void)out.pool.execute("SELECT crsql_as_crr('marked')");
    auto c = *out.pool.acquire();
    const int batches = bench::sized(200, 3);
    for (int batch = 0; batch < batches; ++batch) {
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
    (void)c->exec("INSERT INTO feed SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", "
                  "\"site_id\", \"cl\", \"seq\" FROM crsql_changes");
    out.newest_mark = (*c->query_value("SELECT crsql_db_version()"))->as_int() - 1;
    out.plain_mark = batches - 1;
    return out;
  }();
  return b;
}

// Steps one prepared read to its end per iteration; anything but `want` rows fails the benchmark with
// `short_text`.
void read_all(benchmark::State& state, const char* sql, std::int64_t mark, std::size_t want, const char* short_text) {
  Backlog& b = backlog();
  auto c = *b.pool.acquire();
  auto st = *c->prepare(sql);
  for (auto _ : state) {
    (void)st.bind(1, mark);
    std::size_t n = 0;
    while (*st.step()) ++n;
    st.reset();
    if (n != want) state.SkipWithError(short_text);
  }
}

void BM_NewestChanges(benchmark::State& state) {
  read_all(state,
           "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
           "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC",
           backlog().newest_mark, 1000, "not 1,000 changes");
}

void BM_NewestFeedBare(benchmark::State& state) {
  read_all(state,
           "SELECT tbl, pk, cid, val, col_version, db_version, site_id, cl, seq "
           "FROM feed WHERE db_version > ?1 ORDER BY db_version ASC",
           backlog().newest_mark, 1000, "not 1,000 changes");
}

void BM_NewestRowsBare(benchmark::State& state) {
  read_all(state, "SELECT source, external_id, title, size_bytes, hash_blake3, updated_at, v FROM plain WHERE v > ?1 ORDER BY v",
           backlog().plain_mark, 200, "not 200 rows");
}

}  // namespace

BENCHMARK(BM_InsertPlain)->Iterations(bench::sized(2000, 20));
BENCHMARK(BM_InsertMarked)->Iterations(bench::sized(2000, 20));
BENCHMARK(BM_UpdatePlain)->Iterations(bench::sized(2000, 20));
BENCHMARK(BM_UpdateMarked)->Iterations(bench::sized(2000, 20));
BENCHMARK(BM_ApplyPlainRows)->Iterations(bench::sized(10, 1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPlainChanges)->Iterations(bench::sized(10, 1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyPeerChanges)->Iterations(bench::sized(10, 1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewestRowsBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewestFeedBare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewestChanges)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  return zembra::bench::run_with_ratios(argc, argv,
                                        {{"BM_InsertMarked", "BM_InsertPlain", "insert, marked vs unmarked"},
                                         {"BM_UpdateMarked", "BM_UpdatePlain", "update, marked vs unmarked"},
                                         {"BM_ApplyPeerChanges", "BM_ApplyPlainRows",
                                          "for reference: 10,000 changes merged vs their 2,000 rows inserted whole"},
                                         {"BM_NewestChanges", "BM_NewestRowsBare",
                                          "for reference: 1,000 newest of 200,000 changes vs their 200 rows"},
                                         {"BM_ApplyPeerChanges", "BM_ApplyPlainChanges",
                                          "10,000 changes merged vs the same cells by plain statements"},
                                         {"BM_NewestChanges", "BM_NewestFeedBare",
                                          "1,000 newest of 200,000 changes vs the bare indexed select of them"}});
}
