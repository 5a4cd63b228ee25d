/*
 * Puts one Context behind a connection's SQL functions, its change table and its commit and
 * rollback hooks. The functions turn SQL arguments into C++ values, call the Context and hand a
 * failure back as the statement's error. Those run by triggers first look up the table and check
 * that the argument count fits its layout, then read the arguments by position. The hooks tell the
 * same Context that a transaction ends. init_connection sets up one connection; register_extension
 * has SQLite do so for those opened afterwards.
 */
#include "crsql/extension.h"

#include <mutex>

#include "crsql/context.h"

namespace zembra::crsql {
namespace {

Context* ctx_of(sqlite3_context* c) { return static_cast<Context*>(sqlite3_user_data(c)); }

std::string text_arg(sqlite3_value* v) {
  // The text is asked for before its length, since the conversion to UTF-8 can change the byte
  // count. NULL gives an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string();
}

void fn_site_id(sqlite3_context* c, int, sqlite3_value**) {
  std::string error;
  Bytes site = ctx_of(c)->site_id(error);
  if (site.empty()) return sqlite3_result_error(c, error.c_str(), -1);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, as `site` goes at the return.
  sqlite3_result_blob(c, site.data(), static_cast<int>(site.size()), SQLITE_TRANSIENT);
}

void fn_db_version(sqlite3_context* c, int, sqlite3_value**) { sqlite3_result_int64(c, ctx_of(c)->db_version()); }

void fn_finalize(sqlite3_context* c, int, sqlite3_value**) {
  // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, and the Context that
  // caches them is freed only by the close, so they have to be released from here first.
  ctx_of(c)->finalize();
  sqlite3_result_null(c);
}

void fn_as_crr(sqlite3_context* c, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) return sqlite3_result_error(c, "crsql_as_crr: a table name is needed", -1);
  if (auto e = ctx_of(c)->mark(text_arg(argv[0]))) return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

void fn_begin_alter(sqlite3_context* c, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT)
    return sqlite3_result_error(c, "crsql_begin_alter: a table name is needed", -1);
  if (auto e = ctx_of(c)->begin_alter(text_arg(argv[0]))) return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

void fn_commit_alter(sqlite3_context* c, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT)
    return sqlite3_result_error(c, "crsql_commit_alter: a table name is needed", -1);
  // A missing second argument, 0 or NULL keeps the identity as it is.
  const bool new_identity = argc > 1 && sqlite3_value_int(argv[1]) != 0;
  if (auto e = ctx_of(c)->commit_alter(text_arg(argv[0]), new_identity))
    return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

// The marked table a trigger names, with `args` arguments for its layout (`args_for` of the table): when
// they differ the table is read again once (another connection may have altered it since this one
// loaded it).
template <class ArgsFor>
const Table* trigger_table(sqlite3_context* c, sqlite3_value* name, int args, ArgsFor args_for, const char* fn) {
  Context* ctx = ctx_of(c);
  // Once per write transaction: a table altered on another connection is read again.
  if (!ctx->schema_checked) {
    ctx->check_schema();
    // Outside a write transaction the flag stays false, so the next call checks again.
    ctx->schema_checked = ctx->in_write_transaction();
  }
  std::string error;
  const Table* t = ctx->table(text_arg(name), &error);
  // The count stands for the layout: with two identity columns an insert trigger passes 2 + 2 = 4
  // arguments, and a table loaded with three would expect 5.
  if (t && args_for(*t) != args) {
    ctx_of(c)->check_schema();
    // The lookup is repeated because check_schema may have dropped the loaded table `t` pointed
    // to; it can also come back null, which the test below reports.
    t = ctx_of(c)->table(text_arg(name), &error);
    if (t && args_for(*t) != args) {
      const std::string msg = std::string(fn) + ": the table changed since it was marked (alter it between "
                              "crsql_begin_alter and crsql_commit_alter)";
      sqlite3_result_error(c, msg.c_str(), -1);
      return nullptr;
    }
  }
  if (!t) {
    const std::string msg = "crsql: " + text_arg(name) + " is not marked" + (error.empty() ? "" : ": " + error);
    sqlite3_result_error(c, msg.c_str(), -1);
  }
  // On nullptr the SQL error is already set, so callers just return.
  return t;
}

std::vector<Cell> cells(sqlite3_value** argv, int from, std::size_t n) {
  std::vector<Cell> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(Cell::of(argv[from + static_cast<int>(i)]));
  return out;
}

// crsql_after_insert(table, rowid, identity values...)
void fn_after_insert(sqlite3_context* c, int argc, sqlite3_value** argv) {
  if (argc < 2) return sqlite3_result_error(c, "crsql_after_insert: arguments missing", -1);
  const Table* t = trigger_table(
      c, argv[0], argc, [](const Table& t) { return 2 + static_cast<int>(t.identity.size()); }, "crsql_after_insert");
  if (!t) return;
  // A merge's own row: nothing to record (and nothing to copy out of the arguments).
  if (ctx_of(c)->merging) return sqlite3_result_null(c);
  if (auto e = ctx_of(c)->after_insert(*t, sqlite3_value_int64(argv[1]), cells(argv, 2, t->identity.size())))
    return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

// crsql_after_update(table, old rowid, new rowid, new identity values..., changed flag per replicated column...)
void fn_after_update(sqlite3_context* c, int argc, sqlite3_value** argv) {
  if (argc < 3) return sqlite3_result_error(c, "crsql_after_update: arguments missing", -1);
  const Table* t = trigger_table(
      c, argv[0], argc,
      [](const Table& t) { return 3 + static_cast<int>(t.identity.size() + t.replicated.size()); },
      "crsql_after_update");
  if (!t) return;
  const std::size_t n = t->identity.size(), m = t->replicated.size();
  // A merge's write that kept the row's local id: nothing to record.
  if (ctx_of(c)->merging && sqlite3_value_int64(argv[1]) == sqlite3_value_int64(argv[2]))
    return sqlite3_result_null(c);
  std::vector<bool> changed;
  // With 2 identity and 3 replicated columns there are 8 arguments: identity values at 3 and 4,
  // flags at 5 to 7.
  for (std::size_t i = 0; i < m; ++i) changed.push_back(sqlite3_value_int(argv[3 + n + i]) != 0);
  // Columns that merge as one change together.
  bool group_changed = false;
  // With group {1, 2} and flags {0, 0, 1} the result is {0, 1, 1}, so the carrier, whose clock
  // stands for the group, counts as changed even when only another member was edited.
  for (int g : t->group) group_changed = group_changed || changed[static_cast<std::size_t>(g)];
  if (group_changed)
    for (int g : t->group) changed[static_cast<std::size_t>(g)] = true;
  if (auto e = ctx_of(c)->after_update(*t, sqlite3_value_int64(argv[1]), sqlite3_value_int64(argv[2]),
                                       cells(argv, 3, n), changed))
    return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

// crsql_after_delete(table, rowid)
void fn_after_delete(sqlite3_context* c, int, sqlite3_value** argv) {
  const Table* t = trigger_table(c, argv[0], 2, [](const Table&) { return 2; }, "crsql_after_delete");
  if (!t) return;
  // Runs during a merge too; what is kept then is left to after_delete.
  if (auto e = ctx_of(c)->after_delete(*t, sqlite3_value_int64(argv[1]))) return sqlite3_result_error(c, e->c_str(), -1);
  sqlite3_result_null(c);
}

int on_commit(void* p) {
  static_cast<Context*>(p)->end_transaction(true);
  // Zero lets the commit go on; any other value would make SQLite roll back instead.
  return 0;
}

void on_rollback(void* p) {
  // SQLite calls this when the whole transaction is rolled back, not for a ROLLBACK TO a
  // savepoint.
  static_cast<Context*>(p)->end_transaction(false);
  static_cast<Context*>(p)->forget_uncommitted();
}

void destroy(void* p) { delete static_cast<Context*>(p); }

// An error returned here makes the opening of the connection fail.
int entry(sqlite3* db, char**, const sqlite3_api_routines*) { return init_connection(db); }

}  // namespace

int init_connection(sqlite3* db) {
  auto* ctx = new Context(db);
  // The module owns the state: SQLite frees it when the connection closes.
  int rc = sqlite3_create_module_v2(db, "crsql_changes", &changes_module, ctx, destroy);
  if (rc != SQLITE_OK) {
    delete ctx;
    return rc;
  }
  struct Fn {
    const char* name;
    int args;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  // -1 accepts any number of arguments, since the count depends on the table's columns; those
  // handlers check argc themselves. crsql_commit_alter is registered once per count to make its
  // second argument optional.
  const Fn fns[] = {{"crsql_site_id", 0, fn_site_id},         {"crsql_db_version", 0, fn_db_version},
                    {"crsql_finalize", 0, fn_finalize},       {"crsql_as_crr", 1, fn_as_crr},
                    {"crsql_after_insert", -1, fn_after_insert}, {"crsql_after_update", -1, fn_after_update},
                    {"crsql_after_delete", 2, fn_after_delete}, {"crsql_begin_alter", 1, fn_begin_alter},
                    {"crsql_commit_alter", 1, fn_commit_alter},
                    {"crsql_commit_alter", 2, fn_commit_alter}};
  for (const auto& f : fns) {
    // No destructor is given, because all the functions share the one Context that the module
    // frees.
    rc = sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8, ctx, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  // A connection has one hook of each kind: setting another later replaces these, and the Context
  // would no longer learn that a transaction ended.
  sqlite3_commit_hook(db, on_commit, ctx);
  sqlite3_rollback_hook(db, on_rollback, ctx);
  return SQLITE_OK;
}

void register_extension() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&entry));
  });
}

}  // namespace zembra::crsql
