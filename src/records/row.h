#pragma once
// Reading records out of SQLite result rows (a thin adapter over sqlite3_stmt*; connections and
// statements belong to the database layer).
//
//   struct Chunk { std::int64_t id; std::string text; std::optional<std::string> title;
//                  std::vector<float> embedding; Status status; };
//   constexpr auto row_description(std::type_identity<Chunk>) {   // in Chunk's namespace
//     using namespace zembra::records;
//     return row_mapping<Chunk>(RowMode::Strict,              // or RowMode::Lenient
//                               column("id", &Chunk::id),    // by name ...
//                               column(1, &Chunk::text),     // ... or by position from 0
//                               column("title", &Chunk::title),
//                               column("embedding", &Chunk::embedding),   // f32 little-endian BLOB
//                               column("status", &Chunk::status));        // enumeration text
//   }
//   // sqlite3_step(stmt) == SQLITE_ROW:
//   Result<Chunk> c = records::read_row<Chunk>(stmt);
//   Result<std::vector<Chunk>> all = records::read_rows<Chunk>(stmt);  // steps to the end
//
// Column kinds by member type: std::string (text), std::optional<std::string>, any integer (read as a
// signed 64-bit integer, then narrowed), std::optional<std::int64_t>, double, std::optional<double>,
// float, bool, records::Bytes / std::vector<std::uint8_t> (BLOB), std::vector<float> (embedding BLOB),
// described enumerations (text holding the variant text). A stored NULL fits every kind: optional ->
// absent, others -> empty text, 0, false, no bytes. A strict mapping fails the row at the first failed
// read ("no column found for name: x", "column index out of bounds: the len is 3, but the index is 5",
// "Invalid column type Text at index: 2, name: n"); a lenient one puts the kind's empty value instead
// (an enumeration: its first variant) and keeps the row.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "records/record.h"
#include "util/result.h"

struct sqlite3_stmt;

namespace zembra::records {

// Embedding vectors as BLOBs: 32-bit floats, 4 bytes each, little-endian, nothing else. Reading takes
// whole 4-byte groups; 1 to 3 trailing bytes are ignored.
std::vector<std::uint8_t> floats_to_blob(std::span<const float> v);
std::vector<float> floats_from_blob(std::span<const std::uint8_t> blob);
std::vector<float> floats_from_blob(const void* data, std::size_t size);

// Where a column is found: by name in the result row, or by position in the select list (from 0).
struct Col {
  std::string_view name;
  int index = -1;
  constexpr Col(const char* n) : name(n) {}
  constexpr Col(std::string_view n) : name(n) {}
  constexpr Col(int i) : index(i) {}
};

// One result row of a stepped statement.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  Result<int> locate(Col c) const;

  Result<std::string> text(Col c) const;
  Result<std::optional<std::string>> optional_text(Col c) const;
  Result<std::int64_t> i64(Col c) const;
  Result<std::optional<std::int64_t>> optional_i64(Col c) const;
  Result<double> f64(Col c) const;
  Result<std::optional<double>> optional_f64(Col c) const;
  Result<float> f32(Col c) const;
  Result<bool> boolean(Col c) const;
  Result<std::vector<std::uint8_t>> bytes(Col c) const;
  Result<std::vector<float>> embedding(Col c) const;
  // The bytes as stored in a BLOB or TEXT column (NULL: no bytes).
  Result<std::vector<std::uint8_t>> stored_bytes(Col c) const;

  sqlite3_stmt* statement() const { return stmt_; }

 private:
  // The column's index when its stored type fits one of `accepted` (SQLITE_* type codes) or is NULL;
  // `is_null` tells which.
  Result<int> typed(Col c, std::initializer_list<int> accepted, bool& is_null) const;
  sqlite3_stmt* stmt_;
};

enum class RowMode { Strict, Lenient };

template <class T, class M>
struct ColumnDesc {
  using Record = T;
  using Member = M;
  Col col;
  M T::*member;
};

template <class T, class M>
constexpr ColumnDesc<T, M> column(Col col, M T::*member) {
  return {col, member};
}

template <class T, class... C>
struct RowDesc {
  RowMode mode;
  std::tuple<C...> columns;
};

template <class T, class... C>
constexpr RowDesc<T, C...> row_mapping(RowMode mode, C... columns) {
  static_assert((std::is_base_of_v<typename C::Record, T> && ...), "every column must belong to the record");
  return {mode, std::tuple<C...>(columns...)};
}

template <class T>
concept RowRecord = requires { row_description(std::type_identity<T>{}); };

template <class M>
struct ColumnKind;

template <>
struct ColumnKind<std::string> {
  static Result<std::string> read(const Row& r, Col c) { return r.text(c); }
};
template <>
struct ColumnKind<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const Row& r, Col c) { return r.optional_text(c); }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ColumnKind<I> {
  static Result<I> read(const Row& r, Col c) {
    auto v = r.i64(c);
    if (!v) return std::unexpected(v.error());
    return static_cast<I>(*v);
  }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct ColumnKind<std::optional<I>> {
  static Result<std::optional<I>> read(const Row& r, Col c) {
    auto v = r.optional_i64(c);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::optional<I>();
    return std::optional<I>(static_cast<I>(**v));
  }
};
template <>
struct ColumnKind<double> {
  static Result<double> read(const Row& r, Col c) { return r.f64(c); }
};
template <>
struct ColumnKind<std::optional<double>> {
  static Result<std::optional<double>> read(const Row& r, Col c) { return r.optional_f64(c); }
};
template <>
struct ColumnKind<float> {
  static Result<float> read(const Row& r, Col c) { return r.f32(c); }
};
template <>
struct ColumnKind<bool> {
  static Result<bool> read(const Row& r, Col c) { return r.boolean(c); }
};
template <>
struct ColumnKind<std::vector<std::uint8_t>> {
  static Result<std::vector<std::uint8_t>> read(const Row& r, Col c) { return r.bytes(c); }
};
template <>
struct ColumnKind<Bytes> {
  static Result<Bytes> read(const Row& r, Col c) {
    auto v = r.bytes(c);
    if (!v) return std::unexpected(v.error());
    return Bytes{std::move(*v)};
  }
};
template <>
struct ColumnKind<std::vector<float>> {
  static Result<std::vector<float>> read(const Row& r, Col c) { return r.embedding(c); }
};
template <DescribedEnum E>
struct ColumnKind<E> {
  static Result<E> read(const Row& r, Col c) {
    auto t = r.text(c);
    if (!t) return std::unexpected(t.error());
    if (auto e = enum_from_text<E>(*t)) return *e;
    std::array<std::string_view, enum_of<E>.variants.size()> texts{};
    for (std::size_t k = 0; k < texts.size(); ++k) texts[k] = enum_of<E>.variants[k].text;
    return fail(fmt::format("unknown variant `{}`, expected {}", *t, detail::one_of(texts)));
  }
};

// The kind's empty value used by lenient mappings.
template <class M>
M empty_column_value() {
  if constexpr (DescribedEnum<M>) return enum_of<M>.variants[0].value;
  else return M{};
}

template <RowRecord T>
Result<T> read_row(const Row& row) {
  static constexpr auto desc = row_description(std::type_identity<T>{});
  T out{};
  Result<void> status;
  auto one = [&](const auto& cd) {
    if (!status) return;
    using M = typename std::remove_cvref_t<decltype(cd)>::Member;
    auto v = ColumnKind<M>::read(row, cd.col);
    if (v) out.*(cd.member) = std::move(*v);
    else if (desc.mode == RowMode::Lenient) out.*(cd.member) = empty_column_value<M>();
    else status = std::unexpected(v.error());
  };
  std::apply([&](const auto&... cds) { (one(cds), ...); }, desc.columns);
  if (!status) return std::unexpected(status.error());
  return out;
}

template <RowRecord T>
Result<T> read_row(sqlite3_stmt* stmt) {
  return read_row<T>(Row(stmt));
}

// Steps the statement to its end, reading every row; a strict row failure (or a step failure, with the
// connection's message) fails the whole result.
Result<void> for_each_row(sqlite3_stmt* stmt, const std::function<Result<void>(const Row&)>& fn);

template <RowRecord T>
Result<std::vector<T>> read_rows(sqlite3_stmt* stmt) {
  std::vector<T> out;
  auto r = for_each_row(stmt, [&](const Row& row) -> Result<void> {
    auto v = read_row<T>(row);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Every row read with T's mapping and turned into one JSON value by `to_json`, as one JSON array in row
// order (objects built this way are generic maps: keys written in byte order).
template <RowRecord T, class F>
Result<nlohmann::json> rows_to_json_array(sqlite3_stmt* stmt, F to_json) {
  auto rows = read_rows<T>(stmt);
  if (!rows) return std::unexpected(rows.error());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : *rows) out.push_back(to_json(r));
  return out;
}

}  // namespace zembra::records
