/*
 * Reads typed values out of the current row of an SQLite statement and converts float vectors to
 * and from BLOBs. A getter goes through typed, which finds the column with locate and checks its
 * storage class before the value is fetched, so SQLite's silent conversions do not hide a wrong
 * type. The optional getters keep NULL apart from a value, while the plain ones built on them fold
 * NULL into an empty or zero value. for_each_row drives the stepping and lends the callback a Row
 * over the shared statement, so what a Row reads changes with the next step.
 */
#include "records/row.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

namespace zembra::records {

// Writes four bytes per float, lowest byte first, by shifting rather than copying memory, so the
// BLOB is the same on any host byte order. 1.0f has the bits 0x3F800000 and becomes 00 00 80 3F.
std::vector<std::uint8_t> floats_to_blob(std::span<const float> v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  for (std::size_t k = 0; k < v.size(); ++k) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v[k]);
    out[4 * k + 0] = static_cast<std::uint8_t>(bits);
    out[4 * k + 1] = static_cast<std::uint8_t>(bits >> 8);
    out[4 * k + 2] = static_cast<std::uint8_t>(bits >> 16);
    out[4 * k + 3] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

// Inverse of floats_to_blob. The division drops one to three trailing bytes without an error: 10
// bytes give 2 floats.
std::vector<float> floats_from_blob(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::vector<float> out(size / 4);
  for (std::size_t k = 0; k < out.size(); ++k) {
    // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a high byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    std::uint32_t bits = std::uint32_t{p[4 * k]} | std::uint32_t{p[4 * k + 1]} << 8 |
                         std::uint32_t{p[4 * k + 2]} << 16 | std::uint32_t{p[4 * k + 3]} << 24;
    out[k] = std::bit_cast<float>(bits);
  }
  return out;
}

std::vector<float> floats_from_blob(std::span<const std::uint8_t> blob) {
  return floats_from_blob(blob.data(), blob.size());
}

int Row::column_count() const { return sqlite3_column_count(stmt_); }

Result<int> Row::locate(Col c) const {
  const int n = column_count();
  if (c.index >= 0 || c.name.empty()) {
    if (c.index >= n)
      return fail(fmt::format("column index out of bounds: the len is {}, but the index is {}", n, c.index));
    return c.index;
  }
  // The comparison is exact, including case, and the first match wins when a query returns two
  // columns of the same name.
  for (int k = 0; k < n; ++k) {
    const char* name = sqlite3_column_name(stmt_, k);
    if (name && c.name == name) return k;
  }
  return fail(fmt::format("no column found for name: {}", c.name));
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
}  // namespace

// NULL passes whatever the accepted list says and is reported through is_null, which callers must
// test before fetching a value. When the column is not found, is_null is left untouched.
Result<int> Row::typed(Col c, std::initializer_list<int> accepted, bool& is_null) const {
  auto idx = locate(c);
  if (!idx) return idx;
  // The type has to be read before any value getter runs, since a conversion by SQLite makes a
  // later type query unreliable.
  int t = sqlite3_column_type(stmt_, *idx);
  is_null = t == SQLITE_NULL;
  if (is_null) return idx;
  for (int a : accepted)
    if (a == t) return idx;
  const char* name = sqlite3_column_name(stmt_, *idx);
  return fail(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), *idx, name ? name : ""));
}

Result<std::optional<std::string>> Row::optional_text(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_TEXT}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::optional<std::string>();
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, *idx));
  int n = sqlite3_column_bytes(stmt_, *idx);
  return std::optional<std::string>(std::string(p ? p : "", static_cast<std::size_t>(n)));
}

// NULL and an empty string look the same here; optional_text tells them apart.
Result<std::string> Row::text(Col c) const {
  auto v = optional_text(c);
  if (!v) return std::unexpected(v.error());
  return v->value_or(std::string());
}

Result<std::optional<std::int64_t>> Row::optional_i64(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_INTEGER}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, *idx));
}

Result<std::int64_t> Row::i64(Col c) const {
  auto v = optional_i64(c);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

// Integers are accepted too, because a column without REAL affinity can store 3 as an integer; it
// is read as 3.0. Magnitudes above 2^53 may be rounded.
Result<std::optional<double>> Row::optional_f64(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_FLOAT, SQLITE_INTEGER}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::optional<double>();
  if (sqlite3_column_type(stmt_, *idx) == SQLITE_INTEGER)
    return std::optional<double>(static_cast<double>(sqlite3_column_int64(stmt_, *idx)));
  return std::optional<double>(sqlite3_column_double(stmt_, *idx));
}

Result<double> Row::f64(Col c) const {
  auto v = optional_f64(c);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0.0);
}

Result<float> Row::f32(Col c) const {
  auto v = f64(c);
  if (!v) return std::unexpected(v.error());
  return static_cast<float>(*v);
}

// Goes through i64, so NULL is false, any nonzero integer is true, and a REAL or TEXT value is an
// error.
Result<bool> Row::boolean(Col c) const {
  auto v = i64(c);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<std::vector<std::uint8_t>> Row::bytes(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_BLOB}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::vector<std::uint8_t>();
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *idx));
  int n = sqlite3_column_bytes(stmt_, *idx);
  // A zero-length BLOB has a null pointer in SQLite, so it gives the same empty vector as NULL.
  if (!p || n <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

// Like bytes, but also takes TEXT and returns its characters as raw bytes, for a column whose
// content may be stored in either class.
Result<std::vector<std::uint8_t>> Row::stored_bytes(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_BLOB, SQLITE_TEXT}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::vector<std::uint8_t>();
  const bool text = sqlite3_column_type(stmt_, *idx) == SQLITE_TEXT;
  const auto* p = text ? static_cast<const std::uint8_t*>(static_cast<const void*>(sqlite3_column_text(stmt_, *idx)))
                       : static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, *idx));
  int n = sqlite3_column_bytes(stmt_, *idx);
  if (!p || n <= 0) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(p, p + n);
}

Result<std::vector<float>> Row::embedding(Col c) const {
  bool null = false;
  auto idx = typed(c, {SQLITE_BLOB}, null);
  if (!idx) return std::unexpected(idx.error());
  if (null) return std::vector<float>();
  const void* p = sqlite3_column_blob(stmt_, *idx);
  int n = sqlite3_column_bytes(stmt_, *idx);
  if (!p || n <= 0) return std::vector<float>();
  // The floats are copied out, so the vector outlives the row.
  return floats_from_blob(p, static_cast<std::size_t>(n));
}

// Stops at the first callback error and returns it, leaving the statement in the middle of its
// results; it is neither reset nor finalized here. An empty result is a success with no callback
// call.
Result<void> for_each_row(sqlite3_stmt* stmt, const std::function<Result<void>(const Row&)>& fn) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
      sqlite3* db = sqlite3_db_handle(stmt);
      return fail(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    }
    if (auto r = fn(Row(stmt)); !r) return r;
  }
}

}  // namespace zembra::records
