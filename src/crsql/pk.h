#pragma once
// The packed form of a row identity (`pk` of a change): a count byte, then per value a type byte
// (0 NULL, 1 integer, 2 real, 3 text, 4 blob) and its bytes (integers and reals as 8 bytes big-endian,
// text and blobs as a 4-byte big-endian length and the bytes). A foreign key's value is the referenced
// row's packed identity, as a blob.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zembra::crsql {

using Bytes = std::vector<std::uint8_t>;

// One SQL value held outside SQLite.
struct Cell {
  std::variant<std::monostate, std::int64_t, double, std::string, Bytes> v;
  bool is_null() const { return v.index() == 0; }
  static Cell of(sqlite3_value* value);
  void bind(sqlite3_stmt* st, int index) const;
  void result(sqlite3_context* ctx) const;
  bool operator==(const Cell&) const = default;
};

// SQLite's ordering of values: NULL < numbers (compared by value) < text (bytes) < blobs (bytes).
int compare(const Cell& a, const Cell& b);

Bytes pack(const std::vector<Cell>& values);
// The packed form of SQL values as a function's result, written once into SQLite's own memory (a large
// value is not copied on the way).
void result_packed(sqlite3_context* ctx, const std::vector<sqlite3_value*>& values);
// nullopt when the bytes are not exactly one packed list.
std::optional<std::vector<Cell>> unpack(const std::uint8_t* data, std::size_t size);

}  // namespace zembra::crsql
