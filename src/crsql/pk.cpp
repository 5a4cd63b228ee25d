#include "crsql/pk.h"

#include <cstring>

namespace zembra::crsql {
namespace {

void put_u64(Bytes& out, std::uint64_t x) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

void put_u32(Bytes& out, std::uint32_t x) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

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
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      c.v = std::string(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
      break;
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(value));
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
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(values.size()));
  for (const Cell& c : values) {
    switch (c.v.index()) {
      case 0: out.push_back(0); break;
      case 1:
        out.push_back(1);
        put_u64(out, static_cast<std::uint64_t>(std::get<1>(c.v)));
        break;
      case 2: {
        out.push_back(2);
        std::uint64_t bits;
        const double d = std::get<2>(c.v);
        std::memcpy(&bits, &d, 8);
        put_u64(out, bits);
        break;
      }
      case 3: {
        const auto& s = std::get<3>(c.v);
        out.push_back(3);
        put_u32(out, static_cast<std::uint32_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
        break;
      }
      default: {
        const auto& b = std::get<4>(c.v);
        out.push_back(4);
        put_u32(out, static_cast<std::uint32_t>(b.size()));
        out.insert(out.end(), b.begin(), b.end());
      }
    }
  }
  return out;
}

std::optional<std::vector<Cell>> unpack(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < 1) return std::nullopt;
  std::size_t at = 1;
  const std::size_t n = data[0];
  auto take = [&](std::size_t k, std::uint64_t& x) {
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
  if (at != size) return std::nullopt;
  return out;
}

}  // namespace zembra::crsql
