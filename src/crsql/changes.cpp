// The change table crsql_changes: reading what changed after a version, merging a received change.
#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "crsql/context.h"
#include "crsql/extension.h"
#include "platform/log.h"

namespace zembra::crsql {
namespace {

enum Col { kTable, kPk, kCid, kVal, kColVersion, kDbVersion, kSiteId, kCl, kSeq };

// The version filter chosen by xBestIndex.
enum Filter { kAll = 0, kAfter = 1, kFrom = 2, kAt = 3 };

struct VTab {
  sqlite3_vtab base{};
  Context* ctx = nullptr;
};

// One marked table's clock rows after the version, in (db_version, seq) order, each joined with its
// identity and its row's current values. Consecutive changes mostly belong to one row (its creation and
// its columns share a version) and keys and local ids grow together, so those joins mostly find the row
// their cursor already stands on, without a seek.
//
// The causal length is the identity's sentinel clock. The sentinel of a key is one clock row: when the
// walk meets it, its col_version is the key's causal length now, and it comes before the key's column
// changes (a new life writes its sentinel first and drops the columns of the earlier one). Only a key
// whose sentinel lies before the version is looked up, once per walk.
struct Source {
  std::shared_ptr<const Table> table;
  const std::string* name = nullptr;        // the table's name, interned
  std::vector<const std::string*> columns;  // its replicated columns' names, interned
  // db_version, seq, cid, col_version, site, key, pk, then each replicated column's value as it travels
  HeldStmt changes;
  HeldStmt causal_length;  // ?1 key -> the sentinel's col_version
  // The causal length of the last key met (most changes follow their row's sentinel), and those looked up
  // in this walk.
  std::int64_t last_key = 0, last_cl = 0;
  std::unordered_map<std::int64_t, std::int64_t> causal_lengths;
  bool has_row = false;
  // The current change, read once as `changes` steps onto it.
  std::int64_t db_version = 0, seq = 0, col_version = 0, site = 0, cl = 0;
  int column = kSentinelColumn;  // its index in table->replicated, or one of the two below
  static constexpr int kSentinelColumn = -1, kUnknownColumn = -2;
};

// Where the values of a change row of Source::changes are.
enum ChangeCol { kChDbVersion, kChSeq, kChCid, kChColVersion, kChSite, kChKey, kChPk, kChValues };

struct Cursor {
  sqlite3_vtab_cursor base{};
  Context* ctx = nullptr;
  std::vector<Source> sources;
  Source* current = nullptr;
  std::int64_t rowid = 0;
  // The last site id given out, by ordinal (most changes in a run come from one site).
  std::optional<std::int64_t> site_ordinal;
  const Bytes* site = nullptr;  // interned
};

void set_error(sqlite3_vtab* vtab, const std::string& message) {
  sqlite3_free(vtab->zErrMsg);
  vtab->zErrMsg = sqlite3_mprintf("%s", message.c_str());
}

int x_connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db,
                                "CREATE TABLE x(\"table\" TEXT, \"pk\" BLOB, \"cid\" TEXT, \"val\", "
                                "\"col_version\" INTEGER, \"db_version\" INTEGER, \"site_id\" BLOB, \"cl\" INTEGER, "
                                "\"seq\" INTEGER)");
  if (rc != SQLITE_OK) return rc;
  auto* v = new VTab;
  v->ctx = static_cast<Context*>(aux);
  *out = &v->base;
  return SQLITE_OK;
}

int x_disconnect(sqlite3_vtab* vtab) {
  auto* v = reinterpret_cast<VTab*>(vtab);
  sqlite3_free(v->base.zErrMsg);
  delete v;
  return SQLITE_OK;
}

int x_best_index(sqlite3_vtab*, sqlite3_index_info* info) {
  int filter = kAll;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.iColumn != kDbVersion) continue;
    int f = c.op == SQLITE_INDEX_CONSTRAINT_GT   ? kAfter
            : c.op == SQLITE_INDEX_CONSTRAINT_GE ? kFrom
            : c.op == SQLITE_INDEX_CONSTRAINT_EQ ? kAt
                                                 : kAll;
    if (f == kAll) continue;
    filter = f;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    break;
  }
  info->idxNum = filter;
  info->estimatedCost = filter == kAll ? 1e6 : 1e3;
  info->estimatedRows = filter == kAll ? 1000000 : 1000;
  bool ordered = info->nOrderBy >= 1 && info->nOrderBy <= 2;
  for (int i = 0; ordered && i < info->nOrderBy; ++i) {
    const auto& o = info->aOrderBy[i];
    ordered = !o.desc && o.iColumn == (i == 0 ? kDbVersion : kSeq);
  }
  info->orderByConsumed = ordered ? 1 : 0;
  return SQLITE_OK;
}

int x_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* c = new Cursor;
  c->ctx = reinterpret_cast<VTab*>(vtab)->ctx;
  *out = &c->base;
  return SQLITE_OK;
}

int x_close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

void pick(Cursor* c) {
  c->current = nullptr;
  for (auto& s : c->sources) {
    if (!s.has_row) continue;
    if (!c->current || s.db_version < c->current->db_version ||
        (s.db_version == c->current->db_version && s.seq < c->current->seq))
      c->current = &s;
  }
}

int advance(Cursor* c, Source& s) {
  sqlite3_stmt* ch = s.changes.get();
  const int rc = sqlite3_step(ch);
  s.has_row = rc == SQLITE_ROW;
  if (rc == SQLITE_DONE) return SQLITE_OK;
  if (rc != SQLITE_ROW) {
    set_error(c->base.pVtab, sqlite3_errmsg(c->ctx->db()));
    return rc;
  }
  s.db_version = sqlite3_column_int64(ch, kChDbVersion);
  s.seq = sqlite3_column_int64(ch, kChSeq);
  s.col_version = sqlite3_column_int64(ch, kChColVersion);
  s.site = sqlite3_column_int64(ch, kChSite);
  const std::int64_t key = sqlite3_column_int64(ch, kChKey);
  const auto* cid = reinterpret_cast<const char*>(sqlite3_column_text(ch, kChCid));
  const int previous = s.column;
  s.column = Source::kUnknownColumn;
  if (cid && std::strcmp(cid, kSentinel) == 0) {
    s.column = Source::kSentinelColumn;
    s.cl = s.last_cl = s.col_version;
    s.last_key = key;
    return SQLITE_OK;
  }
  if (cid) {
    // A row's columns mostly follow one another in their declared order: the one after the previous
    // change's is tried first.
    const auto& cols = s.table->replicated;
    const std::size_t n = cols.size();
    const std::size_t first = previous >= 0 ? static_cast<std::size_t>(previous) + 1 : 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = (first + j) % n;
      if (std::strcmp(cols[i].c_str(), cid) == 0) {
        s.column = static_cast<int>(i);
        break;
      }
    }
  }
  if (s.last_cl != 0 && s.last_key == key) {
    s.cl = s.last_cl;
    return SQLITE_OK;
  }
  if (auto it = s.causal_lengths.find(key); it != s.causal_lengths.end()) {
    s.cl = s.last_cl = it->second;
    s.last_key = key;
    return SQLITE_OK;
  }
  sqlite3_stmt* q = s.causal_length.get();
  sqlite3_reset(q);
  sqlite3_bind_int64(q, 1, key);
  const int found = sqlite3_step(q);
  if (found != SQLITE_ROW && found != SQLITE_DONE) {
    set_error(c->base.pVtab, sqlite3_errmsg(c->ctx->db()));
    return found;
  }
  s.cl = found == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
  sqlite3_reset(q);
  s.causal_lengths[key] = s.last_cl = s.cl;
  s.last_key = key;
  return SQLITE_OK;
}

// The statement walking one table's changes after (or from, or at: `op`) the version ?1, or all of them
// (`op` null), with the identity and the row's values as they travel: a foreign key to a marked table as
// that row's identity (NULL when the referenced row has none), every other value as stored.
std::string changes_sql(Context& ctx, const Table& t, const char* op) {
  std::string sql = "SELECT c.db_version, c.seq, c.cid, c.col_version, c.site, c.key, p.pk";
  for (const auto& col : t.replicated) {
    const std::string v = "r." + quote_id(col);
    auto parent = t.parent.find(col);
    if (parent == t.parent.end()) {
      sql += ", " + v;
      continue;
    }
    const Table* p = ctx.table(parent->second);
    sql += ", CASE WHEN typeof(" + v + ") = 'integer' THEN " +
           (p ? "(SELECT q.pk FROM " + p->pks + " q WHERE q.rid = " + v + ")" : std::string("NULL")) + " ELSE " + v +
           " END";
  }
  // A clock row without its identity row is no change.
  sql += " FROM " + t.clock + " c JOIN " + t.pks + " p ON p.key = c.key LEFT JOIN " + t.quoted + " r ON r.rowid = p.rid";
  std::string where;
  if (op) where = std::string("c.db_version ") + op + " ?1";
  // Columns that merge as one travel in their carrier's change.
  if (t.group.size() > 1) {
    std::string others;
    for (std::size_t i = 1; i < t.group.size(); ++i)
      others += (i > 1 ? ", " : "") + quote_text(t.replicated[static_cast<std::size_t>(t.group[i])]);
    where += (where.empty() ? "" : " AND ") + std::string("c.cid NOT IN (") + others + ")";
  }
  if (!where.empty()) sql += " WHERE " + where;
  return sql + " ORDER BY c.db_version, c.seq";
}

int x_filter(sqlite3_vtab_cursor* cur, int idx, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  c->sources.clear();
  c->current = nullptr;
  c->site_ordinal.reset();
  const char* op = idx == kAfter ? ">" : idx == kFrom ? ">=" : idx == kAt ? "=" : nullptr;
  c->ctx->check_schema();
  for (const auto& name : c->ctx->marked_tables()) {
    std::string error;
    auto t = c->ctx->table_ref(name, &error);
    if (!t) {
      set_error(cur->pVtab, error.empty() ? "crsql_changes: table " + name + " cannot be read" : error);
      return SQLITE_ERROR;
    }
    const bool filtered = op && argc > 0;
    Source s;
    s.changes = c->ctx->hold(changes_sql(*c->ctx, *t, filtered ? op : nullptr));
    if (s.changes) s.causal_length = c->ctx->hold(t->sql.causal_length);
    if (!s.changes || !s.causal_length) {
      set_error(cur->pVtab, sqlite3_errmsg(c->ctx->db()));
      return SQLITE_ERROR;
    }
    if (filtered) sqlite3_bind_value(s.changes.get(), 1, argv[0]);
    s.name = &c->ctx->interned(t->name);
    for (const auto& col : t->replicated) s.columns.push_back(&c->ctx->interned(col));
    s.table = std::move(t);
    c->sources.push_back(std::move(s));
  }
  for (auto& s : c->sources)
    if (int rc = advance(c, s); rc != SQLITE_OK) return rc;
  pick(c);
  c->rowid = 0;
  return SQLITE_OK;
}

int x_next(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  if (!c->current) return SQLITE_OK;
  if (int rc = advance(c, *c->current); rc != SQLITE_OK) return rc;
  pick(c);
  ++c->rowid;
  return SQLITE_OK;
}

int x_eof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->current == nullptr; }

int x_column(sqlite3_vtab_cursor* cur, sqlite3_context* out, int col) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  const Source& s = *c->current;
  switch (col) {
    // Names and site ids are interned (Context::interned): they outlive every value of this connection,
    // so they go out without a copy, even into a value kept past the cursor (an aggregate's).
    case kTable:
      sqlite3_result_text(out, s.name->c_str(), static_cast<int>(s.name->size()), SQLITE_STATIC);
      return SQLITE_OK;
    case kPk: sqlite3_result_value(out, sqlite3_column_value(s.changes.get(), kChPk)); return SQLITE_OK;
    case kCid:
      if (s.column >= 0) {
        const std::string& name = *s.columns[static_cast<std::size_t>(s.column)];
        sqlite3_result_text(out, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      } else {
        sqlite3_result_value(out, sqlite3_column_value(s.changes.get(), kChCid));
      }
      return SQLITE_OK;
    case kVal:
      // The value the column holds now, as it travels (read with the change: see changes_sql).
      if (s.column == Source::kSentinelColumn) {
        sqlite3_result_null(out);
      } else if (s.column >= 0 && !s.table->group.empty() && s.column == s.table->group[0]) {
        // The carrier of columns that merge as one: all their values, packed.
        std::vector<sqlite3_value*> values;
        for (int g : s.table->group) values.push_back(sqlite3_column_value(s.changes.get(), kChValues + g));
        result_packed(out, values);
      } else if (s.column >= 0) {
        sqlite3_result_value(out, sqlite3_column_value(s.changes.get(), kChValues + s.column));
      } else {
        const auto* cid = reinterpret_cast<const char*>(sqlite3_column_text(s.changes.get(), kChCid));
        const std::string msg =
            "crsql_changes: unknown column " + std::string(cid ? cid : "") + " of table " + s.table->name;
        sqlite3_result_error(out, msg.c_str(), -1);
        return SQLITE_ERROR;
      }
      return SQLITE_OK;
    case kColVersion: sqlite3_result_int64(out, s.col_version); return SQLITE_OK;
    case kDbVersion: sqlite3_result_int64(out, s.db_version); return SQLITE_OK;
    case kSiteId: {
      if (c->site_ordinal != s.site) {
        std::string error;
        const Bytes* site = c->ctx->site_bytes(s.site, error);
        if (!site) {
          c->site_ordinal.reset();
          sqlite3_result_error(out, error.c_str(), -1);
          return SQLITE_ERROR;
        }
        c->site = &c->ctx->interned(*site);
        c->site_ordinal = s.site;
      }
      sqlite3_result_blob(out, c->site->data(), static_cast<int>(c->site->size()), SQLITE_STATIC);
      return SQLITE_OK;
    }
    case kCl: sqlite3_result_int64(out, s.cl); return SQLITE_OK;
    case kSeq: sqlite3_result_int64(out, s.seq); return SQLITE_OK;
  }
  return SQLITE_OK;
}

int x_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = reinterpret_cast<Cursor*>(cur)->rowid;
  return SQLITE_OK;
}

// ---------------------------------------------------------------- merge

struct Incoming {
  const Table* table = nullptr;
  Bytes pk;
  std::vector<Cell> identity;  // decoded; foreign keys already local ids (when the row is to be created)
  std::string cid;
  Cell val;
  std::vector<Cell> group_values;  // for the carrier of columns that merge as one: their values, unpacked
  std::int64_t col_version = 0;
  std::int64_t db_version = 0;
  Bytes site;
  std::int64_t cl = 0;
  std::int64_t seq = 0;
};

bool is_int(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_INTEGER; }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "an integer";
    case SQLITE_FLOAT: return "a real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "a blob";
    default: return "NULL";
  }
}

// Whether a column of this affinity takes values of this type: what a row of the sending device holds
// there (a number stored in a TEXT column becomes text, a blob stays; a DATETIME column holds text).
bool fits(Affinity a, int type) {
  switch (a) {
    case Affinity::kBlob: return true;
    case Affinity::kText: return type == SQLITE_TEXT || type == SQLITE_BLOB;
    case Affinity::kInteger:
    case Affinity::kReal: return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
    case Affinity::kNumeric: return type == SQLITE_INTEGER || type == SQLITE_FLOAT || type == SQLITE_TEXT;
  }
  return false;
}

// A value of `c` (of table `t`), as received: NULL only where the column allows it, of its declared
// type, within the size limit; for a foreign key to a marked table, the referenced row's identity.
std::optional<std::string> check_value(const Table& t, const Column& c, sqlite3_value* v, bool foreign_key) {
  const int type = sqlite3_value_type(v);
  const std::string where = t.name + "." + c.name;
  if (type == SQLITE_NULL) {
    if (c.not_null) return "crsql_changes: NULL for " + where + ", which is NOT NULL";
    return std::nullopt;
  }
  if ((type == SQLITE_TEXT || type == SQLITE_BLOB) && sqlite3_value_bytes(v) > kMaxValueBytes)
    return "crsql_changes: the value of " + where + " is over " + std::to_string(kMaxValueBytes) + " bytes";
  if (foreign_key) {
    if (type != SQLITE_BLOB || sqlite3_value_bytes(v) > kMaxPkBytes)
      return "crsql_changes: " + where + " refers to a row by its identity, not by " + type_name(type);
    return std::nullopt;
  }
  if (!fits(c.affinity, type))
    return "crsql_changes: " + where + " is declared " + (c.type.empty() ? "without a type" : c.type) + " and takes no " +
           (type == SQLITE_TEXT ? "text" : type == SQLITE_BLOB ? "blob" : "number");
  return std::nullopt;
}

// The value of the carrier of columns that merge as one: their values packed, each checked as its column's.
std::optional<std::string> check_group(const Table& t, sqlite3_value* v, std::vector<Cell>& values) {
  const std::string where = t.name + "." + t.replicated[static_cast<std::size_t>(t.group[0])];
  if (sqlite3_value_type(v) != SQLITE_BLOB) return "crsql_changes: " + where + " carries its row's values, packed";
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  auto cells = unpack(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  if (!cells || cells->size() != t.group.size())
    return "crsql_changes: the values carried by " + where + " do not decode";
  static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB};
  for (std::size_t i = 0; i < cells->size(); ++i) {
    const Column& c = t.replicated_columns[static_cast<std::size_t>(t.group[i])];
    const Cell& cell = (*cells)[i];
    const std::string of = t.name + "." + c.name;
    if (cell.is_null()) {
      if (c.not_null) return "crsql_changes: NULL for " + of + ", which is NOT NULL";
      continue;
    }
    const std::size_t bytes = cell.v.index() == 3 ? std::get<3>(cell.v).size() : cell.v.index() == 4 ? std::get<4>(cell.v).size() : 0;
    if (bytes > static_cast<std::size_t>(kMaxValueBytes))
      return "crsql_changes: the value of " + of + " is over " + std::to_string(kMaxValueBytes) + " bytes";
    if (!fits(c.affinity, kTypes[cell.v.index()]))
      return "crsql_changes: " + of + " is declared " + (c.type.empty() ? "without a type" : c.type) + " and takes no " +
             type_name(kTypes[cell.v.index()]);
  }
  values = std::move(*cells);
  return std::nullopt;
}

// A version, causal length or seq as received: an integer in [low, 2^53).
std::optional<std::string> check_count(sqlite3_value* v, const char* name, std::int64_t low) {
  if (!is_int(v)) return std::string("crsql_changes: ") + name + " must be an integer, not " + type_name(sqlite3_value_type(v));
  const std::int64_t n = sqlite3_value_int64(v);
  if (n < low || n >= kVersionLimit)
    return std::string("crsql_changes: ") + name + " " + std::to_string(n) + " is out of range [" + std::to_string(low) +
           ", 2^53)";
  return std::nullopt;
}

// Reads and checks one received change; nothing of a change that fails here is merged or kept.
Out<Incoming> read_change(Context& ctx, sqlite3_value** col) {
  Incoming in;
  if (sqlite3_value_type(col[kTable]) != SQLITE_TEXT) return Failure{"crsql_changes: table must be text"};
  const std::string name = reinterpret_cast<const char*>(sqlite3_value_text(col[kTable]));
  std::string error;
  // Only a name of the marked list is ever used (table() loads nothing else); the received text picks
  // it, it never enters SQL.
  if (!(in.table = ctx.table(name, &error)))
    return Failure{"crsql_changes: unknown table " + name + (error.empty() ? "" : " (" + error + ")")};
  const Table& t = *in.table;
  if (sqlite3_value_type(col[kCid]) != SQLITE_TEXT) return Failure{"crsql_changes: cid must be text"};
  in.cid = reinterpret_cast<const char*>(sqlite3_value_text(col[kCid]));
  const bool sentinel = in.cid == kSentinel;
  const int column = sentinel ? -1 : t.replicated_index(in.cid);
  if (!sentinel && column < 0) return Failure{"crsql_changes: unknown column " + in.cid + " of table " + name};
  if (sqlite3_value_type(col[kPk]) != SQLITE_BLOB) return Failure{"crsql_changes: pk of " + name + " is not a blob"};
  if (sqlite3_value_bytes(col[kPk]) > kMaxPkBytes)
    return Failure{"crsql_changes: pk of " + name + " is over " + std::to_string(kMaxPkBytes) + " bytes"};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(col[kPk]));
  in.pk.assign(p, p + sqlite3_value_bytes(col[kPk]));
  auto ids = unpack(in.pk.data(), in.pk.size());
  if (!ids || ids->size() != t.identity.size()) return Failure{"crsql_changes: pk does not decode for table " + name};
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const Cell& id = (*ids)[i];
    if (id.is_null()) return Failure{"crsql_changes: pk of " + name + " holds NULL"};
    if (t.parent.count(t.identity[i])) {
      if (id.v.index() != 4) return Failure{"crsql_changes: pk does not decode for table " + name};
      continue;
    }
    static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB};
    if (i < t.identity_columns.size() && !fits(t.identity_columns[i].affinity, kTypes[id.v.index()]))
      return Failure{"crsql_changes: pk of " + name + " holds " + type_name(kTypes[id.v.index()]) + " for " +
                     t.identity[i] + ", declared " + t.identity_columns[i].type};
  }
  in.identity = std::move(*ids);
  for (auto [c, what, low] : {std::tuple{kColVersion, "col_version", 0}, std::tuple{kDbVersion, "db_version", 0},
                              std::tuple{kCl, "cl", 1}, std::tuple{kSeq, "seq", 0}})
    if (auto e = check_count(col[c], what, low)) return Failure{*e};
  in.col_version = sqlite3_value_int64(col[kColVersion]);
  in.db_version = sqlite3_value_int64(col[kDbVersion]);
  in.cl = sqlite3_value_int64(col[kCl]);
  in.seq = sqlite3_value_int64(col[kSeq]);
  if (sqlite3_value_type(col[kSiteId]) != SQLITE_BLOB || sqlite3_value_bytes(col[kSiteId]) != 16)
    return Failure{"crsql_changes: site_id must be 16 bytes"};
  const auto* site = static_cast<const std::uint8_t*>(sqlite3_value_blob(col[kSiteId]));
  in.site.assign(site, site + 16);
  if (sentinel) {
    if (sqlite3_value_type(col[kVal]) != SQLITE_NULL)
      return Failure{"crsql_changes: the row change of " + name + " carries a value"};
  } else if (t.in_group(column)) {
    if (column != t.group[0])
      return Failure{"crsql_changes: " + name + "." + in.cid + " travels only with " +
                     t.replicated[static_cast<std::size_t>(t.group[0])]};
    if (auto e = check_group(t, col[kVal], in.group_values)) return Failure{*e};
  } else {
    const auto& c = t.replicated_columns[static_cast<std::size_t>(column)];
    if (auto e = check_value(t, c, col[kVal], t.parent.count(in.cid) != 0)) return Failure{*e};
  }
  in.val = Cell::of(col[kVal]);
  return in;
}

// The local id of the row a foreign key's travelling value (the row's identity) names; nullopt when that
// row is not here.
Out<std::optional<std::int64_t>> parent_rowid(Context& ctx, const Table& t, const std::string& col, const Cell& value) {
  const Table* parent = ctx.table(t.parent.at(col));
  if (!parent || value.v.index() != 4) return Failure{"crsql_changes: " + t.name + "." + col + " does not decode"};
  return ctx.local_rowid(*parent, std::get<4>(value.v));
}

Out<std::int64_t> local_parent(Context& ctx, const Table& t, const std::string& col, const Cell& value) {
  auto rid = parent_rowid(ctx, t, col, value);
  if (auto* f = std::get_if<Failure>(&rid)) return *f;
  auto& r = std::get<std::optional<std::int64_t>>(rid);
  if (!r) return Failure{"crsql_changes: " + t.name + "." + col + " refers to a row of " + t.parent.at(col) +
                         " that is not here"};
  return *r;
}

std::int64_t meta_int(Context& ctx, const char* key, std::int64_t fallback) {
  Stmt s = ctx.stmt("SELECT value FROM crsql_meta WHERE key = ?1");
  if (!s) return fallback;
  sqlite3_bind_text(s.get(), 1, key, -1, SQLITE_STATIC);
  if (s.step() != SQLITE_ROW || sqlite3_column_type(s.get(), 0) != SQLITE_INTEGER) return fallback;
  return sqlite3_column_int64(s.get(), 0);
}

// Whether change `a` of a cell wins the merge against `b` of the same cell.
bool wins_over(const Incoming& a, std::int64_t cl, std::int64_t col_version, const Cell& val, const Bytes& site) {
  if (a.cl != cl) return a.cl > cl;
  if (a.cid == kSentinel) return false;
  if (a.col_version != col_version) return a.col_version > col_version;
  if (int by_value = compare(a.val, val); by_value != 0) return by_value > 0;
  return compare(Cell{a.site}, Cell{site}) > 0;
}

// A change whose row's parent is not here (deleted here, or not arrived yet) is kept and merged when that
// parent row comes: the sender has moved its mark past it and never offers it again. One change is kept
// per cell (the one that would win its merge); per site at most so many rows and bytes are kept, and the
// oldest go beyond that.
std::optional<std::string> keep_for_parent(Context& ctx, const Incoming& in, const std::string& parent,
                                           const Cell& parent_pk) {
  std::string error;
  if (!ctx.pending_layout(error)) return error;
  const auto errmsg = [&] { return std::optional<std::string>(sqlite3_errmsg(ctx.db())); };
  std::optional<std::int64_t> kept_id;
  {
    Stmt s = ctx.stmt("SELECT id, cl, col_version, val, site_id FROM crsql_pending WHERE tbl = ?1 AND pk = ?2 AND cid = ?3");
    if (!s) return errmsg();
    sqlite3_bind_text(s.get(), 1, in.table->name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s.get(), 2, in.pk.data(), static_cast<int>(in.pk.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 3, in.cid.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = s.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return errmsg();
    if (rc == SQLITE_ROW) {
      const auto* site = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 4));
      const Bytes kept_site = site ? Bytes(site, site + sqlite3_column_bytes(s.get(), 4)) : Bytes{};
      if (!wins_over(in, sqlite3_column_int64(s.get(), 1), sqlite3_column_int64(s.get(), 2),
                     Cell::of(sqlite3_column_value(s.get(), 3)), kept_site))
        return std::nullopt;  // the kept one stays: this one would lose to it (a repeat among them)
      kept_id = sqlite3_column_int64(s.get(), 0);
    }
  }
  if (kept_id) {
    Stmt del = ctx.stmt("DELETE FROM crsql_pending WHERE id = ?1");
    if (!del) return errmsg();
    sqlite3_bind_int64(del.get(), 1, *kept_id);
    if (del.step() != SQLITE_DONE) return errmsg();
  }
  const std::int64_t val_bytes =
      in.val.v.index() == 3 ? static_cast<std::int64_t>(std::get<3>(in.val.v).size())
      : in.val.v.index() == 4 ? static_cast<std::int64_t>(std::get<4>(in.val.v).size())
                              : 8;
  const std::int64_t parent_bytes = parent_pk.v.index() == 4 ? static_cast<std::int64_t>(std::get<4>(parent_pk.v).size()) : 8;
  const std::int64_t bytes = 64 + static_cast<std::int64_t>(parent.size() + in.table->name.size() + in.pk.size() +
                                                            in.cid.size()) +
                             parent_bytes + val_bytes;
  {
    Stmt s = ctx.stmt(
        "INSERT INTO crsql_pending (parent_tbl, parent_pk, tbl, pk, cid, val, col_version, db_version, site_id, cl, "
        "seq, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!s) return errmsg();
    sqlite3_bind_text(s.get(), 1, parent.c_str(), -1, SQLITE_TRANSIENT);
    parent_pk.bind(s.get(), 2);
    sqlite3_bind_text(s.get(), 3, in.table->name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s.get(), 4, in.pk.data(), static_cast<int>(in.pk.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 5, in.cid.c_str(), -1, SQLITE_TRANSIENT);
    in.val.bind(s.get(), 6);
    sqlite3_bind_int64(s.get(), 7, in.col_version);
    sqlite3_bind_int64(s.get(), 8, in.db_version);
    sqlite3_bind_blob(s.get(), 9, in.site.data(), static_cast<int>(in.site.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s.get(), 10, in.cl);
    sqlite3_bind_int64(s.get(), 11, in.seq);
    sqlite3_bind_int64(s.get(), 12, bytes);
    if (s.step() != SQLITE_DONE) return errmsg();
  }
  ctx.parked();
  // The cap of this change's site.
  const std::int64_t max_rows = meta_int(ctx, "pending_max_rows", kPendingMaxRows);
  const std::int64_t max_bytes = meta_int(ctx, "pending_max_bytes", kPendingMaxBytes);
  for (;;) {
    {
      Stmt s = ctx.stmt("SELECT n, bytes FROM crsql_pending_totals WHERE site_id = ?1");
      if (!s) return errmsg();
      sqlite3_bind_blob(s.get(), 1, in.site.data(), static_cast<int>(in.site.size()), SQLITE_TRANSIENT);
      const int rc = s.step();
      if (rc == SQLITE_DONE) return std::nullopt;
      if (rc != SQLITE_ROW) return errmsg();
      if (sqlite3_column_int64(s.get(), 0) <= max_rows && sqlite3_column_int64(s.get(), 1) <= max_bytes)
        return std::nullopt;
    }
    Stmt drop = ctx.stmt(
        "DELETE FROM crsql_pending WHERE id = (SELECT id FROM crsql_pending WHERE site_id = ?1 ORDER BY id LIMIT 1)");
    if (!drop) return errmsg();
    sqlite3_bind_blob(drop.get(), 1, in.site.data(), static_cast<int>(in.site.size()), SQLITE_TRANSIENT);
    if (drop.step() != SQLITE_DONE) return errmsg();
    ctx.dropped(in.site, max_rows, max_bytes);
  }
}

// Creates the row `in` names: identity from pk, every other column its default or, for NOT NULL
// without one, the empty value of its declared type (it has no clock, so its own change wins later).
Out<std::int64_t> create_row(Context& ctx, const Incoming& in, const std::vector<Cell>& identity) {
  const Table& t = *in.table;
  // A local row with this identity but no clock yet is that row.
  {
    Stmt s = ctx.stmt(t.sql.find_row);
    if (!s) return Failure{sqlite3_errmsg(ctx.db())};
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i].bind(s.get(), static_cast<int>(i + 1));
    if (s.step() == SQLITE_ROW) return static_cast<std::int64_t>(sqlite3_column_int64(s.get(), 0));
  }
  Stmt ins = ctx.stmt(t.sql.insert_row);
  if (!ins) return Failure{sqlite3_errmsg(ctx.db())};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i].bind(ins.get(), static_cast<int>(i + 1));
  if (ins.step() != SQLITE_DONE) return Failure{sqlite3_errmsg(ctx.db())};
  // The new row's id: the table's triggers ran as sub-programs of this statement, which leave it as it was.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(ctx.db()));
}

struct MergeGuard {
  Context& ctx;
  explicit MergeGuard(Context& c) : ctx(c) { ++ctx.merging; }
  ~MergeGuard() { --ctx.merging; }
};

// Drops the kept changes of row `pk` of `t` that lose to its causal length `cl` now.
std::optional<std::string> drop_outdated(Context& ctx, const Table& t, const Bytes& pk, std::int64_t cl) {
  auto any = ctx.has_pending();
  if (auto* f = std::get_if<Failure>(&any)) return f->message;
  if (!std::get<bool>(any)) return std::nullopt;
  Stmt s = ctx.stmt("DELETE FROM crsql_pending WHERE tbl = ?1 AND pk = ?2 AND cl < ?3");
  if (!s) return sqlite3_errmsg(ctx.db());
  sqlite3_bind_text(s.get(), 1, t.name.c_str(), static_cast<int>(t.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_blob(s.get(), 2, pk.data(), static_cast<int>(pk.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 3, cl);
  return s.step() == SQLITE_DONE ? std::nullopt : std::optional<std::string>(sqlite3_errmsg(ctx.db()));
}

// Merges the kept changes of the children of row `pk` of `t`, just made by a merge.
std::optional<std::string> replay_children(Context& ctx, const Table& t, const Bytes& pk) {
  if (!ctx.has_children(t)) return std::nullopt;
  auto any = ctx.has_pending();
  if (auto* f = std::get_if<Failure>(&any)) return f->message;
  if (!std::get<bool>(any)) return std::nullopt;
  return replay_pending(ctx, t, pk);
}

// Merges one checked change, or keeps it for its parent row (then `parked` is set).
std::optional<std::string> merge(Context& ctx, Incoming& in, bool& parked) {
  const Table& t = *in.table;
  MergeGuard guard(ctx);
  const bool column = in.cid != kSentinel;
  // The row's key and causal length, and for a column change that column's clock, in one read.
  std::optional<Context::Key> key;
  struct ColumnClock {
    std::int64_t col_version = 0, site = 0;
  };
  std::optional<ColumnClock> column_clock;
  const int column_index = column ? t.replicated_index(in.cid) : -1;
  auto remembered = [&]() -> Context::MergedRow* {
    auto& m = ctx.merged_row;
    return m && m->table == &t && m->pk == in.pk ? &*m : nullptr;
  };
  // Leaves in ctx.merged_row what this merge knows of the row now: `key`, a new life begun, a column
  // whose clock it wrote (or -1).
  auto remember = [&](bool new_life, int written) {
    Context::MergedRow* m = new_life ? nullptr : remembered();
    if (!m) {
      ctx.merged_row = Context::MergedRow{&t, in.pk, key->key, key->rid, key->cl, new_life, {}};
      m = &*ctx.merged_row;
    } else {
      m->key = key->key, m->rid = key->rid, m->cl = key->cl;
    }
    if (written >= 0 && m->new_life) {
      m->written.resize(t.replicated.size());
      m->written[static_cast<std::size_t>(written)] = true;
    }
  };
  // What the previous merge left of this row, when that is where this change goes.
  if (const Context::MergedRow* known = remembered()) {
    key = Context::Key{known->key, known->rid, known->cl};
    const auto at = static_cast<std::size_t>(column_index);
    if (column && !(known->new_life && !(at < known->written.size() && known->written[at]))) {
      Stmt s = ctx.stmt(t.sql.column_clock);
      if (!s) return sqlite3_errmsg(ctx.db());
      sqlite3_bind_int64(s.get(), 1, known->key);
      sqlite3_bind_text(s.get(), 2, in.cid.data(), static_cast<int>(in.cid.size()), SQLITE_TRANSIENT);
      const int rc = s.step();
      if (rc == SQLITE_ROW)
        column_clock = ColumnClock{sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1)};
      else if (rc != SQLITE_DONE)
        return sqlite3_errmsg(ctx.db());
    }
  } else if (column) {
    Stmt s = ctx.stmt(t.sql.key_and_clock);
    if (!s) return sqlite3_errmsg(ctx.db());
    sqlite3_bind_blob(s.get(), 1, in.pk.data(), static_cast<int>(in.pk.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s.get(), 2, in.cid.data(), static_cast<int>(in.cid.size()), SQLITE_TRANSIENT);
    const int rc = s.step();
    if (rc == SQLITE_ROW) {
      key = Context::Key{sqlite3_column_int64(s.get(), 0), std::nullopt, sqlite3_column_int64(s.get(), 2)};
      if (sqlite3_column_type(s.get(), 1) != SQLITE_NULL) key->rid = sqlite3_column_int64(s.get(), 1);
      if (sqlite3_column_type(s.get(), 3) != SQLITE_NULL)
        column_clock = ColumnClock{sqlite3_column_int64(s.get(), 3), sqlite3_column_int64(s.get(), 4)};
    } else if (rc != SQLITE_DONE) {
      return sqlite3_errmsg(ctx.db());
    }
  } else {
    auto found = ctx.key_of(t, in.pk);
    if (auto* f = std::get_if<Failure>(&found)) return f->message;
    key = std::get<std::optional<Context::Key>>(found);
  }
  const std::int64_t local_cl = key ? key->cl : 0;
  if (in.cl < local_cl) return std::nullopt;

  // Every reference is resolved before anything is written.
  std::optional<std::vector<Cell>> identity;
  const bool creates = in.cl > local_cl && in.cl % 2 == 1 && !(key && key->rid);
  if (creates) {
    identity = in.identity;
    for (std::size_t i = 0; i < identity->size(); ++i) {
      const auto& name = t.identity[i];
      if (!t.parent.count(name)) continue;
      auto id = parent_rowid(ctx, t, name, (*identity)[i]);
      if (auto* f = std::get_if<Failure>(&id)) return f->message;
      auto& rid = std::get<std::optional<std::int64_t>>(id);
      if (!rid) {
        parked = true;
        return keep_for_parent(ctx, in, t.parent.at(name), (*identity)[i]);
      }
      (*identity)[i] = Cell{*rid};
    }
  }
  Cell local_val = in.val;
  if (column && t.parent.count(in.cid) && !in.val.is_null()) {
    auto id = local_parent(ctx, t, in.cid, in.val);
    if (auto* f = std::get_if<Failure>(&id)) return f->message;
    local_val = Cell{std::get<std::int64_t>(id)};
  }
  auto ord = ctx.ordinal_of(in.site);
  if (auto* f = std::get_if<Failure>(&ord)) return f->message;
  const std::int64_t site = std::get<std::int64_t>(ord);

  // The clock passes the highest version merged.
  auto version = [&]() -> Out<std::int64_t> { return ctx.tx_version(in.db_version); };

  if (in.cl > local_cl) {
    auto v = version();
    if (auto* f = std::get_if<Failure>(&v)) return f->message;
    std::int64_t k;
    bool created = false;
    std::optional<std::int64_t> rid = key ? key->rid : std::nullopt;
    if (in.cl % 2 == 0) {
      // Deleted there later than anything here.
      if (rid) {
        Stmt del = ctx.stmt(t.sql.delete_row);
        if (!del) return sqlite3_errmsg(ctx.db());
        sqlite3_bind_int64(del.get(), 1, *rid);
        if (del.step() != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
      }
      rid.reset();
    } else if (!rid) {
      auto made = create_row(ctx, in, *identity);
      if (auto* f = std::get_if<Failure>(&made)) return f->message;
      rid = std::get<std::int64_t>(made);
      created = true;
    }
    if (key) {
      k = key->key;
      if (!ctx.set_rid(t, k, rid)) return sqlite3_errmsg(ctx.db());
      // A new life of the row: the column clocks of its earlier life no longer count.
      if (!ctx.drop_column_clocks(t, k)) return sqlite3_errmsg(ctx.db());
    } else {
      // A new identity (identities are never removed, so its key is new too): no clocks to drop.
      auto added = ctx.add_key(t, in.pk, rid);
      if (auto* f = std::get_if<Failure>(&added)) return f->message;
      k = std::get<std::int64_t>(added);
    }
    key = Context::Key{k, rid, in.cl};
    if (!ctx.write_clock(t, k, kSentinel, in.cl, std::get<std::int64_t>(v), site)) return sqlite3_errmsg(ctx.db());
    // Kept changes of this row from an earlier life lose now; those of its children come in now.
    if (auto e = drop_outdated(ctx, t, in.pk, in.cl)) return e;
    if (created)
      if (auto e = replay_children(ctx, t, in.pk)) return e;
    remember(true, -1);
    if (!column || in.cl % 2 == 0) return std::nullopt;
    column_clock.reset();  // dropped with the earlier life's
  } else if (!column || in.cl % 2 == 0 || !key || !key->rid) {
    if (key) remember(false, -1);
    return std::nullopt;  // the same life, or a row that is gone here
  }

  // A column of a present row in the same life.
  const bool carries_group = !t.group.empty() && column_index == t.group[0];
  bool wins = true;
  if (column_clock) {
    const std::int64_t local_version = column_clock->col_version;
    const std::int64_t local_site = column_clock->site;
    if (in.col_version != local_version) {
      wins = in.col_version > local_version;
    } else if (carries_group) {
      // Two versions of the same age of columns that belong together: decided once, for all of them.
      std::vector<Cell> here;
      for (int g : t.group) {
        Stmt read = ctx.stmt(t.sql.read_column[static_cast<std::size_t>(g)]);
        if (!read) return sqlite3_errmsg(ctx.db());
        sqlite3_bind_int64(read.get(), 1, *key->rid);
        here.push_back(read.step() == SQLITE_ROW ? Cell::of(sqlite3_column_value(read.get(), 0)) : Cell{});
      }
      int by_rule = t.rule ? t.rule(here, in.group_values) : 0;
      if (by_rule == 0) by_rule = compare(in.val, Cell{pack(here)});
      if (by_rule == 0) {
        auto local_site_id = ctx.site_of(local_site);
        if (auto* f = std::get_if<Failure>(&local_site_id)) return f->message;
        by_rule = compare(Cell{in.site}, Cell{std::get<Bytes>(local_site_id)});
      }
      wins = by_rule > 0;
    } else {
      Stmt read = ctx.stmt(t.sql.read_column[static_cast<std::size_t>(column_index)]);
      if (!read) return sqlite3_errmsg(ctx.db());
      sqlite3_bind_int64(read.get(), 1, *key->rid);
      Cell here = read.step() == SQLITE_ROW ? Cell::of(sqlite3_column_value(read.get(), 0)) : Cell{};
      // A foreign key compares as it travels: the referenced row's identity.
      Cell there = in.val;
      if (t.parent.count(in.cid) && here.v.index() == 1) {
        const Table* p = ctx.table(t.parent.at(in.cid));
        Stmt pk = ctx.stmt(p->sql.by_rid);
        if (!pk) return sqlite3_errmsg(ctx.db());
        sqlite3_bind_int64(pk.get(), 1, std::get<1>(here.v));
        here = pk.step() == SQLITE_ROW ? Cell::of(sqlite3_column_value(pk.get(), 1)) : Cell{};
      }
      const int by_value = compare(there, here);
      if (by_value != 0) {
        wins = by_value > 0;
      } else {
        auto local_site_id = ctx.site_of(local_site);
        if (auto* f = std::get_if<Failure>(&local_site_id)) return f->message;
        wins = compare(Cell{in.site}, Cell{std::get<Bytes>(local_site_id)}) > 0;
      }
    }
  }
  if (!wins) {
    remember(false, -1);
    return std::nullopt;
  }
  auto v = version();
  if (auto* f = std::get_if<Failure>(&v)) return f->message;
  if (carries_group) {
    for (std::size_t i = 0; i < t.group.size(); ++i) {
      const auto at = static_cast<std::size_t>(t.group[i]);
      Stmt write = ctx.stmt(t.sql.write_column[at]);
      if (!write) return sqlite3_errmsg(ctx.db());
      in.group_values[i].bind(write.get(), 1);
      sqlite3_bind_int64(write.get(), 2, *key->rid);
      if (write.step() != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
      if (!ctx.write_clock(t, key->key, t.replicated[at], in.col_version, std::get<std::int64_t>(v), site))
        return sqlite3_errmsg(ctx.db());
    }
    remember(false, column_index);
    return std::nullopt;
  }
  Stmt write = ctx.stmt(t.sql.write_column[static_cast<std::size_t>(column_index)]);
  if (!write) return sqlite3_errmsg(ctx.db());
  local_val.bind(write.get(), 1);
  sqlite3_bind_int64(write.get(), 2, *key->rid);
  if (write.step() != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
  if (!ctx.write_clock(t, key->key, in.cid, in.col_version, std::get<std::int64_t>(v), site))
    return sqlite3_errmsg(ctx.db());
  remember(false, column_index);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> replay_pending(Context& ctx, const Table& parent, const Bytes& pk) {
  std::vector<std::vector<sqlite3_value*>> kept;
  auto free_kept = [&] {
    for (auto& row : kept)
      for (auto* v : row) sqlite3_value_free(v);
  };
  {
    // Read first (mostly nothing is kept), then taken out before they merge.
    Stmt s = ctx.stmt(
        "SELECT tbl, pk, cid, val, col_version, db_version, site_id, cl, seq FROM crsql_pending "
        "WHERE parent_tbl = ?1 AND parent_pk = ?2 ORDER BY id");
    if (!s) return std::nullopt;  // nothing was ever kept: no table
    sqlite3_bind_text(s.get(), 1, parent.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(s.get(), 2, pk.data(), static_cast<int>(pk.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      std::vector<sqlite3_value*> row;
      for (int i = 0; i < 9; ++i) row.push_back(sqlite3_value_dup(sqlite3_column_value(s.get(), i)));
      kept.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      free_kept();
      return sqlite3_errmsg(ctx.db());
    }
  }
  if (kept.empty()) return std::nullopt;
  {
    Stmt del = ctx.stmt("DELETE FROM crsql_pending WHERE parent_tbl = ?1 AND parent_pk = ?2");
    if (!del) {
      free_kept();
      return sqlite3_errmsg(ctx.db());
    }
    sqlite3_bind_text(del.get(), 1, parent.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(del.get(), 2, pk.data(), static_cast<int>(pk.size()), SQLITE_TRANSIENT);
    if (del.step() != SQLITE_DONE) {
      free_kept();
      return sqlite3_errmsg(ctx.db());
    }
  }
  // They were checked when they came; one that no longer merges (its table altered since) is dropped and
  // logged, never holding back the parent's own merge.
  for (auto& row : kept) {
    auto in = read_change(ctx, row.data());
    std::optional<std::string> error;
    bool parked = false;
    if (auto* f = std::get_if<Failure>(&in)) error = f->message;
    else error = merge(ctx, std::get<Incoming>(in), parked);
    if (error) {
      ctx.merged_row.reset();
      const auto* cid = reinterpret_cast<const char*>(sqlite3_value_text(row[kCid]));
      log::warn("crsql", "[crsql] dropped a kept change of {}/{}: {}",
                reinterpret_cast<const char*>(sqlite3_value_text(row[kTable])), cid ? cid : "", *error);
    }
    for (auto* v : row) sqlite3_value_free(v);
  }
  return std::nullopt;
}

std::optional<std::string> replay_ready(Context& ctx) {
  std::vector<std::pair<std::string, Bytes>> parents;
  {
    Stmt s = ctx.stmt("SELECT DISTINCT parent_tbl, parent_pk FROM crsql_pending WHERE ready <> 0");
    if (!s) return sqlite3_errmsg(ctx.db());
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 1));
      parents.emplace_back(name ? name : "", p ? Bytes(p, p + sqlite3_column_bytes(s.get(), 1)) : Bytes{});
    }
    if (rc != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
  }
  for (const auto& [name, pk] : parents) {
    const Table* t = ctx.table(name);
    std::optional<std::int64_t> rid;
    if (t) {
      auto found = ctx.local_rowid(*t, pk);
      if (auto* f = std::get_if<Failure>(&found)) return f->message;
      rid = std::get<std::optional<std::int64_t>>(found);
    }
    if (t && rid) {
      if (auto e = replay_pending(ctx, *t, pk)) return e;
      continue;
    }
    // Gone again since it was made: they wait on.
    Stmt s = ctx.stmt("UPDATE crsql_pending SET ready = 0 WHERE parent_tbl = ?1 AND parent_pk = ?2");
    if (!s) return sqlite3_errmsg(ctx.db());
    sqlite3_bind_text(s.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s.get(), 2, pk.data(), static_cast<int>(pk.size()), SQLITE_TRANSIENT);
    if (s.step() != SQLITE_DONE) return sqlite3_errmsg(ctx.db());
  }
  return std::nullopt;
}

namespace {

int x_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  auto* v = reinterpret_cast<VTab*>(vtab);
  if (argc == 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    set_error(vtab, "crsql_changes: only INSERT is supported");
    return SQLITE_ERROR;
  }
  if (argc != 2 + 9) {
    set_error(vtab, "crsql_changes: wrong number of columns");
    return SQLITE_ERROR;
  }
  Context& ctx = *v->ctx;
  // Once per write transaction: tables altered on another connection are read again; kept changes whose
  // parent was made here since are merged.
  if (!ctx.schema_checked) {
    ctx.check_schema();
    ctx.schema_checked = ctx.in_write_transaction();
  }
  auto fail = [&](const std::string& e) {
    // A database that cannot take writes says so in its own code, so that the caller tells it from a
    // change it refuses.
    const int code = sqlite3_errcode(ctx.db()) & 0xff;
    const bool storage = code == SQLITE_FULL || code == SQLITE_IOERR || code == SQLITE_READONLY ||
                         code == SQLITE_NOMEM || code == SQLITE_CANTOPEN;
    // The statement's writes are rolled back: so is what was remembered of them.
    ctx.forget_uncommitted();
    set_error(vtab, e);
    return storage ? code : SQLITE_ERROR;
  };
  if (!ctx.swept) {
    auto any = ctx.has_pending();
    if (auto* f = std::get_if<Failure>(&any)) return fail(f->message);
    if (std::get<bool>(any))
      if (auto e = replay_ready(ctx)) return fail(*e);
    ctx.swept = ctx.in_write_transaction();
  }
  auto in = read_change(ctx, argv + 2);
  if (auto* f = std::get_if<Failure>(&in)) {
    set_error(vtab, f->message);
    return SQLITE_ERROR;
  }
  bool parked = false;
  if (auto e = merge(ctx, std::get<Incoming>(in), parked)) return fail(*e);
  *rowid = parked ? kParked : kMerged;
  return SQLITE_OK;
}

// The table takes part in the transactions it merges into (xBegin), so that a rollback of any part of one
// (a failed statement, a ROLLBACK TO, the whole transaction) reaches the connection's memory of what it
// wrote.
int x_begin(sqlite3_vtab*) { return SQLITE_OK; }
int x_rollback(sqlite3_vtab* vtab) {
  reinterpret_cast<VTab*>(vtab)->ctx->forget_uncommitted();
  return SQLITE_OK;
}
int x_savepoint(sqlite3_vtab*, int) { return SQLITE_OK; }
int x_rollback_to(sqlite3_vtab* vtab, int) { return x_rollback(vtab); }

}  // namespace

sqlite3_module changes_module = {
    /* iVersion */ 2,
    /* xCreate */ nullptr,
    /* xConnect */ x_connect,
    /* xBestIndex */ x_best_index,
    /* xDisconnect */ x_disconnect,
    /* xDestroy */ x_disconnect,
    /* xOpen */ x_open,
    /* xClose */ x_close,
    /* xFilter */ x_filter,
    /* xNext */ x_next,
    /* xEof */ x_eof,
    /* xColumn */ x_column,
    /* xRowid */ x_rowid,
    /* xUpdate */ x_update,
    /* xBegin */ x_begin,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ x_rollback,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ x_savepoint,
    /* xRelease */ x_savepoint,
    /* xRollbackTo */ x_rollback_to,
    /* xShadowName */ nullptr,
};

}  // namespace zembra::crsql
