// The real third-party components the program is built on: SQLCipher, sqlite-vec, ONNX Runtime,
// llama-server, each exercised the way the program uses it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "db/vec_extension.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::TempDir;

namespace {

// Owns one connection for a scope: opened by the constructor, closed when the block ends, so a
// test can reopen the same file or read its bytes afterwards. A failed open is reported with
// EXPECT because ASSERT needs a function that returns void, which a constructor is not.
// sqlite3_close_v2 also accepts a connection whose statements were not finalized, as after an
// ASSERT that left the test early.
struct Db {
  sqlite3* h = nullptr;
  explicit Db(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &h), SQLITE_OK); }
  ~Db() { sqlite3_close_v2(h); }
  int exec(const std::string& sql) { return sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr); }
  // Gives the first column of the first row as text. A failed prepare, a result without rows and a
  // NULL value all come back as "", so compare against non-empty text when the query itself must
  // have worked.
  std::string one(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(st);
    return out;
  }
};

// Collects the standard output of a shell command and drops its exit status, so callers judge by
// the text alone and add 2>&1 where error output matters.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 512> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(SqlCipher, EncryptsWithKeyAndRefusesWrongKey) {
  TempDir dir;
  const fs::path file = dir / "enc.db";
  {
    Db db(file);
    // The key has to come before the first statement that touches a page of the file.
    ASSERT_EQ(db.exec("PRAGMA key = 'correct horse'"), SQLITE_OK);
    EXPECT_FALSE(db.one("PRAGMA cipher_version").empty());
    ASSERT_EQ(db.exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('hello')"), SQLITE_OK);
  }
  std::string header = zembra::test::read_file(file).substr(0, 16);
  // The explicit length 16 keeps the terminating NUL of the magic text. Without it the string
  // would have 15 characters and differ from any 16-byte header, encrypted or not.
  EXPECT_NE(header, std::string("SQLite format 3\0", 16));
  {
    Db db(file);
    ASSERT_EQ(db.exec("PRAGMA key = 'correct horse'"), SQLITE_OK);
    EXPECT_EQ(db.one("SELECT x FROM t"), "hello");
  }
  {
    Db db(file);
    // The result is not checked because SQLCipher does not test a key when it is set; a wrong one
    // shows up at the first page read, in the next statement.
    db.exec("PRAGMA key = 'wrong'");
    EXPECT_EQ(db.exec("SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
  }
}

TEST(SqlCipher, HasTheCompiledInFeatures) {
  TempDir dir;
  Db db(dir / "f.db");
  ASSERT_EQ(db.exec("PRAGMA key = 'k'"), SQLITE_OK);
  ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE docs USING fts5(body);"
                    "INSERT INTO docs VALUES ('the quick brown fox'), ('lazy dogs sleep');"),
            SQLITE_OK);
  EXPECT_EQ(db.one("SELECT body FROM docs WHERE docs MATCH 'quick AND fox'"), "the quick brown fox");
  EXPECT_EQ(db.exec("CREATE VIRTUAL TABLE old USING fts3(body)"), SQLITE_OK);
  EXPECT_EQ(db.exec("CREATE VIRTUAL TABLE box USING rtree(id, x0, x1)"), SQLITE_OK);
  for (const char* opt : {"ENABLE_STAT4", "ENABLE_COLUMN_METADATA", "TEMP_STORE=2", "HAS_CODEC"})
    EXPECT_EQ(sqlite3_compileoption_used(opt), 1) << opt;
  // 0 means the option is absent, so the extension loader is part of the library.
  EXPECT_EQ(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION"), 0);
  EXPECT_EQ(sqlite3_enable_load_extension(db.h, 1), SQLITE_OK);
}

TEST(SqliteVec, NearestNeighbourInEncryptedDatabase) {
  ASSERT_TRUE(zembra::db::register_sqlite_vec().has_value());
  TempDir dir;
  Db db(dir / "v.db");
  ASSERT_EQ(db.exec("PRAGMA key = 'k'"), SQLITE_OK);
  ASSERT_EQ(db.exec("CREATE VIRTUAL TABLE v USING vec0(embedding FLOAT[384])"), SQLITE_OK)
      << sqlite3_errmsg(db.h);
  sqlite3_stmt* ins = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.h, "INSERT INTO v(rowid, embedding) VALUES (?1, ?2)", -1, &ins, nullptr),
            SQLITE_OK);
  for (int row = 1; row <= 3; ++row) {
    std::vector<float> e(384, 0.0f);
    e[row] = 1.0f;  // unit vectors along different axes
    sqlite3_bind_int(ins, 1, row);
    // 384 floats make a blob of 1536 bytes. SQLITE_TRANSIENT has SQLite copy it, as the vector is
    // gone at the end of the iteration.
    sqlite3_bind_blob(ins, 2, e.data(), static_cast<int>(e.size() * sizeof(float)), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  std::vector<float> q(384, 0.0f);
  // The query lies between axes 2 and 3 but nearer to 2: the Euclidean distance is about 0.14 to
  // row 2, 1.27 to row 3 and 1.35 to row 1, so rowid 2 must win.
  q[2] = 0.9f;
  q[3] = 0.1f;
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.h, "SELECT rowid FROM v WHERE embedding MATCH ?1 ORDER BY distance LIMIT 1",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db.h);
  sqlite3_bind_blob(st, 1, q.data(), static_cast<int>(q.size() * sizeof(float)), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
}

TEST(OnnxRuntime, LibraryBesideTheProgramReportsItsVersion) {
  const fs::path lib = zembra::test::build_dir() / "libonnxruntime.so.1";
  ASSERT_TRUE(fs::exists(lib));
  void* h = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  // Mirrors the first two pointers of the runtime's base struct so that its header is not needed.
  // Calls go by position, so the order must match the library.
  struct ApiBase {
    const void* (*get_api)(uint32_t);
    const char* (*get_version_string)();
  };
  using get_base_t = const ApiBase* (*)();
  auto get_base = reinterpret_cast<get_base_t>(::dlsym(h, "OrtGetApiBase"));
  ASSERT_NE(get_base, nullptr);
  const ApiBase* base = get_base();
  EXPECT_STREQ(base->get_version_string(), "1.30.0");
  // The runtime returns null for an API version it does not support.
  EXPECT_NE(base->get_api(24), nullptr);
}

TEST(LlamaServer, BuiltBinaryRunsBesideTheProgram) {
  const fs::path exe = zembra::test::build_dir() / "bin" / "llama-server";
  ASSERT_TRUE(fs::exists(exe)) << "scripts/build-llama-server.sh did not place llama-server";
  std::string out = run("'" + exe.string() + "' --version 2>&1");
  EXPECT_NE(out.find("version"), std::string::npos) << out;
  // Portable static build: no shared libraries from the llama.cpp build tree.
  std::string deps = run("ldd '" + exe.string() + "' 2>&1");
  EXPECT_EQ(deps.find("libllama"), std::string::npos) << deps;
  EXPECT_EQ(deps.find("libggml"), std::string::npos) << deps;
}

TEST(Program, PrintsItsVersion) {
  std::string out = run("'" + (zembra::test::build_dir() / "zembra-desktop").string() + "' --version");
  // The match is exact, newline included; error output is not captured here.
  EXPECT_EQ(out, "zembra-desktop 0.1.8\n");
}
