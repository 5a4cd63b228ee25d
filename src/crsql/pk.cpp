/*
 * Turns lists of SQL values into one byte string and back, and puts single values in order. Both
 * packing paths, one from owned Cells and one from live SQLite values, first build borrowed
 * Packable views; packed_size() then fixes the buffer's length and pack_into() fills it, so the
 * same values give the same bytes either way. unpack() walks that layout with a bounds check
 * before each read. No state is kept between calls, but the views must not outlive the values they
 * point into.
 */
#include "crsql/pk.h"

#include <cstring>

namespace zembra::crsql {
namespace {

// One value to pack, as a view of its bytes: type 0 NULL, 1 integer, 2 real, 3 text, 4 blob.
struct Packable {
  // Also the index of the matching alternative in Cell::v: pack() casts one to the other, so
  // reordering the variant would change the byte format.
  int type = 0;
  std::uint64_t bits = 0;  // an integer's or a real's 8 bytes
  // Borrowed from the caller's value; stays null for NULL, integers and reals.
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

std::size_t packed_size(const std::vector<Packable>& values) {
  std::size_t n = 1;
  // Must agree with pack_into() byte for byte, since that one writes without a bounds check. For
  // the integer 5 and the text "ab": 1 + (1 + 8) + (1 + 4 + 2) = 17.
  for (const auto& v : values) n += 1 + (v.type == 1 || v.type == 2 ? 8 : v.type >= 3 ? 4 + v.size : 0);
  return n;
}

// Writes the packed form into `out`, which holds packed_size(values) bytes.
void pack_into(const std::vector<Packable>& values, std::uint8_t* out) {
  // Most significant byte first, advancing `out`: put(258, 4) writes 00 00 01 02.
  auto put = [&](std::uint64_t x, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) *out++ = static_cast<std::uint8_t>(x >> (8 * i));
  };
  *out++ = static_cast<std::uint8_t>(values.size());
  for (const auto& v : values) {
    *out++ = static_cast<std::uint8_t>(v.type);
    if (v.type == 1 || v.type == 2) put(v.bits, 8);
    if (v.type >= 3) {
      put(v.size, 4);
      // An empty value may carry a null pointer, which memcpy must not get even for zero bytes.
      if (v.size > 0) std::memcpy(out, v.data, v.size);
      out += v.size;
    }
  }
}

// Integers and reals share a rank, so that compare() goes on to weigh them by value.
int rank(const Cell& c) {
  switch (c.v.index()) {
    case 0: return 0;
    case 1:
    case 2: return 1;
    case 3: return 2;
    default: return 3;
  }
}

template <class T>
int bytes_compare(const T& a, const T& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The common prefix decides first, then the length: "ab" sorts before "abc", and "b" after both.
  // memcmp compares unsigned bytes; it is skipped for empty input, whose pointer may be null.
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

Cell Cell::of(sqlite3_value* value) {
  Cell c;
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: c.v = static_cast<std::int64_t>(sqlite3_value_int64(value)); break;
    case SQLITE_FLOAT: c.v = sqlite3_value_double(value); break;
    case SQLITE_TEXT: {
      // The text is fetched before its length: sqlite3_value_text() may convert the value to
      // UTF-8, and sqlite3_value_bytes() then counts the converted bytes.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      c.v = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      break;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
      // SQLite returns a null pointer for a zero-length blob; it becomes empty Bytes, which stays
      // distinct from NULL.
      c.v = p ? Bytes(p, p + sqlite3_value_bytes(value)) : Bytes{};
      break;
    }
    default: break;
  }
  return c;
}

void Cell::bind(sqlite3_stmt* st, int index) const {
  switch (v.index()) {
    case 1: sqlite3_bind_int64(st, index, std::get<1>(v)); break;
    case 2: sqlite3_bind_double(st, index, std::get<2>(v)); break;
    case 3: {
      const auto& s = std::get<3>(v);
      // SQLITE_TRANSIENT makes SQLite take its own copy at once, so the Cell may change or go away
      // before the statement is stepped.
      sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case 4: {
      const auto& b = std::get<4>(v);
      sqlite3_bind_blob(st, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default: sqlite3_bind_null(st, index);
  }
}

void Cell::result(sqlite3_context* ctx) const {
  switch (v.index()) {
    case 1: sqlite3_result_int64(ctx, std::get<1>(v)); break;
    case 2: sqlite3_result_double(ctx, std::get<2>(v)); break;
    case 3: {
      const auto& s = std::get<3>(v);
      // Copied for the same reason as in bind(): the result is read after this Cell may be gone.
      sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      break;
    }
    case 4: {
      const auto& b = std::get<4>(v);
      sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    default: sqlite3_result_null(ctx);
  }
}

int compare(const Cell& a, const Cell& b) {
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0: return 0;
    case 1: {
      // Two integers are compared as integers because a double is exact only up to 2^53: 2^53 and
      // 2^53 + 1 would come out equal.
      if (a.v.index() == 1 && b.v.index() == 1) {
        auto x = std::get<1>(a.v), y = std::get<1>(b.v);
        return x < y ? -1 : (x > y ? 1 : 0);
      }
      const double x = a.v.index() == 1 ? static_cast<double>(std::get<1>(a.v)) : std::get<2>(a.v);
      const double y = b.v.index() == 1 ? static_cast<double>(std::get<1>(b.v)) : std::get<2>(b.v);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case 2: return bytes_compare(std::get<3>(a.v), std::get<3>(b.v));
    default: return bytes_compare(std::get<4>(a.v), std::get<4>(b.v));
  }
}

Bytes pack(const std::vector<Cell>& values) {
  std::vector<Packable> views;
  views.reserve(values.size());
  for (const Cell& c : values) {
    Packable p;
    p.type = static_cast<int>(c.v.index());
    switch (c.v.index()) {
      case 1: p.bits = static_cast<std::uint64_t>(std::get<1>(c.v)); break;
      // Copies the bit pattern, not the number, so unpack() gets back the identical double.
      case 2: std::memcpy(&p.bits, &std::get<2>(c.v), 8); break;
      case 3:
        p.data = reinterpret_cast<const std::uint8_t*>(std::get<3>(c.v).data());
        p.size = std::get<3>(c.v).size();
        break;
      case 4:
        p.data = std::get<4>(c.v).data();
        p.size = std::get<4>(c.v).size();
        break;
      default: break;
    }
    views.push_back(p);
  }
  Bytes out(packed_size(views));
  pack_into(views, out.data());
  return out;
}

void result_packed(sqlite3_context* ctx, const std::vector<sqlite3_value*>& values) {
  std::vector<Packable> views;
  views.reserve(values.size());
  for (sqlite3_value* value : values) {
    Packable p;
    switch (sqlite3_value_type(value)) {
      case SQLITE_INTEGER:
        p.type = 1;
        p.bits = static_cast<std::uint64_t>(sqlite3_value_int64(value));
        break;
      case SQLITE_FLOAT: {
        p.type = 2;
        const double d = sqlite3_value_double(value);
        std::memcpy(&p.bits, &d, 8);
        break;
      }
      case SQLITE_TEXT:
        p.type = 3;
        p.data = sqlite3_value_text(value);
        p.size = static_cast<std::size_t>(sqlite3_value_bytes(value));
        break;
      case SQLITE_BLOB:
        p.type = 4;
        p.data = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
        // Read after the blob pointer, and taken as 0 without one, so that size and data agree for
        // pack_into().
        p.size = p.data ? static_cast<std::size_t>(sqlite3_value_bytes(value)) : 0;
        break;
      default: break;
    }
    views.push_back(p);
  }
  const std::size_t size = packed_size(views);
  // Comes from SQLite's allocator because SQLite frees it later. The size is at least 1 for the
  // count byte, so a null pointer here means memory ran out, not an empty request.
  auto* buffer = static_cast<std::uint8_t*>(sqlite3_malloc64(size));
  if (buffer == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  pack_into(views, buffer);
  // Ownership of the buffer passes to SQLite, which calls sqlite3_free on it; it must not be
  // touched or freed here afterwards.
  sqlite3_result_blob64(ctx, buffer, size, sqlite3_free);
}

std::optional<std::vector<Cell>> unpack(const std::uint8_t* data, std::size_t size) {
  // One byte is the shortest valid input: a lone 00 gives an empty list, not nullopt.
  if (data == nullptr || size < 1) return std::nullopt;
  std::size_t at = 1;
  const std::size_t n = data[0];
  auto take = [&](std::size_t k, std::uint64_t& x) {
    // `at` never passes `size`, so the subtraction cannot wrap; writing it as at + k > size could
    // overflow.
    if (size - at < k) return false;
    x = 0;
    for (std::size_t i = 0; i < k; ++i) x = (x << 8) | data[at + i];
    at += k;
    return true;
  };
  std::vector<Cell> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (at >= size) return std::nullopt;
    const std::uint8_t tag = data[at++];
    Cell c;
    std::uint64_t x = 0;
    switch (tag) {
      case 0: break;
      case 1:
        if (!take(8, x)) return std::nullopt;
        c.v = static_cast<std::int64_t>(x);
        break;
      case 2: {
        if (!take(8, x)) return std::nullopt;
        double d;
        std::memcpy(&d, &x, 8);
        c.v = d;
        break;
      }
      case 3:
      case 4: {
        // take() has already moved `at` past the length, so the second test compares the claimed
        // length with what is really left, before anything is allocated. A text claiming 10 bytes
        // with 3 left is refused.
        if (!take(4, x) || size - at < x) return std::nullopt;
        const auto* p = data + at;
        if (tag == 3) c.v = std::string(reinterpret_cast<const char*>(p), x);
        else c.v = Bytes(p, p + x);
        at += x;
        break;
      }
      default: return std::nullopt;
    }
    out.push_back(std::move(c));
  }
  // Bytes left over after the last value make the whole input invalid, so a valid identity
  // followed by one stray byte is refused.
  if (at != size) return std::nullopt;
  return out;
}

}  // namespace zembra::crsql
