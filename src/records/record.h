#pragma once
// Records and their JSON form: describe a record once; the writer and the readers follow from it.
//
//   struct Folder { std::string id; };
//   struct Escrow {
//     std::string encrypted_vault_key, nonce;
//     std::string user_salt;                      // defaulted: "" when absent
//     std::optional<std::int64_t> at;             // std::optional member: optional (absent or null)
//     std::vector<Folder> folders;                // lists and nested records just work
//   };
//   // In the record's own namespace (found by argument-dependent lookup), constexpr:
//   constexpr auto record_description(std::type_identity<Escrow>) {
//     using namespace zembra::records;
//     return record<Escrow>("Escrow",                              // name shown as "struct Escrow"
//                           field("encrypted_vault_key", &Escrow::encrypted_vault_key),  // required
//                           field("nonce", &Escrow::nonce),
//                           defaulted("user_salt", &Escrow::user_salt),          // value-initialised
//                           field("at", &Escrow::at),                            // optional by type
//                           defaulted("folders", &Escrow::folders));
//   }   // declaration order = member order in written JSON = element order of the array form.
//   // defaulted("k", &T::m, [] { return 0.5; }) names another default.
//
//   std::string s = records::to_json(e);   // (call it qualified) compact, declaration order, null for absent
//   Result<Escrow> a = records::from_json<Escrow>(text); // "missing field `nonce` at line 1 column 17"
//   Result<Escrow> b = records::from_value<Escrow>(j);   // nlohmann::json (e.g. a command argument)
//   Result<std::uint16_t> p = records::from_value<std::uint16_t>(j);
//        // "invalid type: floating point `3.5`, expected u16" / "invalid value: integer `70000`, expected u16"
//   Result<nlohmann::json> v = records::from_json<nlohmann::json>(text);  // free value, exact syntax rules
//
// Kinds (by member type): std::string "a string"; bool "a boolean"; std::uint8_t/16/32/64 and
// std::int8_t..std::int64_t ("u8", "i64", ...); double "f64"; float "f32" (nearest 32-bit float);
// std::optional<X> (null = absent); std::vector<X> "a sequence"; std::map<std::string, X> "a map" (a JSON
// object; a name given twice keeps the later value); records; enumerations (below);
// nlohmann::json (any value); records::Bytes (lower-case hex text).
//
// Enumerations: describe the variant texts in the enum's namespace:
//   constexpr auto enum_description(std::type_identity<Status>) {
//     using namespace zembra::records;
//     return enumeration<Status>("Status", variant(Status::Pending, "PENDING"), variant(Status::Done, "DONE"));
//   }
//   records::enum_text(Status::Done) == "DONE"; records::enum_from_text<Status>("DONE") -> optional.
//
// Reading rules: object or array form; undeclared keys skipped (never fail); "duplicate field `k`";
// after "}" the first absent required field in declaration order fails with "missing field `k`";
// a short array fails with "invalid length N, expected struct X with K elements" (a defaulted field may be
// left out); only whitespace after the top-level value ("trailing characters"); 127 nested
// arrays/objects at most ("recursion limit exceeded"). Text errors end in " at line L column C".
// Generic objects are plain nlohmann::json (std::map: keys written in byte order; put members with
// operator[] so a key put twice keeps the last value).
// Beside this header: json_writer.h (JsonWriter, to embed records in bigger documents; hex helpers),
// row.h (SQLite row readers, f32 embedding BLOBs), escrow.h, status.h, payloads.h (the records themselves).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json_text.h"
#include "records/json_value.h"
#include "records/json_writer.h"
#include "util/hex.h"
#include "util/result.h"

namespace zembra::records {

// ------------------------------------------------------------------------------------------ description

enum class Presence { Required, Optional, Defaulted };

struct ValueInit {};  // default of a defaulted field: the value-initialised member

template <class T>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

template <class T, class M, class D>
struct FieldDesc {
  using Record = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  D make_default;

  void set_default(T& out) const {
    if constexpr (std::is_same_v<D, ValueInit>) out.*member = M{};
    else out.*member = make_default();
  }
};

// A field whose presence follows its type: std::optional -> optional, anything else -> required.
template <class T, class M>
constexpr FieldDesc<T, M, ValueInit> field(std::string_view key, M T::*member) {
  return {key, member, IsOptional<M>::value ? Presence::Optional : Presence::Required, {}};
}
// A field that may be absent; it then takes `make_default()` (or the value-initialised member).
template <class T, class M>
constexpr FieldDesc<T, M, ValueInit> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted, {}};
}
template <class T, class M, class D>
constexpr FieldDesc<T, M, D> defaulted(std::string_view key, M T::*member, D make_default) {
  return {key, member, Presence::Defaulted, make_default};
}

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::Record, T> && ...), "every field must belong to the record");
  return {name, std::tuple<F...>(fields...)};
}

template <class E>
struct Variant {
  E value;
  std::string_view text;
};
template <class E>
constexpr Variant<E> variant(E value, std::string_view text) {
  return {value, text};
}
template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<Variant<E>, N> variants;
};
template <class E, class... V>
constexpr EnumDesc<E, sizeof...(V)> enumeration(std::string_view name, V... variants) {
  return {name, {variants...}};
}

template <class T>
concept DescribedRecord = requires { record_description(std::type_identity<T>{}); };
template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires { enum_description(std::type_identity<E>{}); };

template <DescribedRecord T>
inline constexpr auto record_of = record_description(std::type_identity<T>{});
template <DescribedEnum E>
inline constexpr auto enum_of = enum_description(std::type_identity<E>{});

// Byte strings carried in JSON as lower-case hexadecimal text.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// ------------------------------------------------------------------------------------------ kinds

template <class T>
struct Kind;

namespace detail {

template <class Cur>
Error invalid_type(Cur& c, std::string_view expected) {
  auto d = c.describe_next();
  if (!d) return d.error();
  return c.error(fmt::format("invalid type: {}, expected {}", *d, expected));
}

template <class Cur>
Result<void> expect_type(Cur& c, JsonType want, std::string_view expected) {
  auto t = c.peek_type();
  if (!t) return std::unexpected(t.error());
  if (*t != want) return std::unexpected(invalid_type(c, expected));
  return {};
}

std::string one_of(std::span<const std::string_view> texts);

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

}  // namespace detail

template <>
struct Kind<std::string> {
  static std::string expected() { return "a string"; }
  template <class Cur>
  static Result<void> read(Cur& c, std::string& out) {
    if (auto r = detail::expect_type(c, JsonType::String, "a string"); !r) return r;
    std::string_view v;
    if (auto r = c.read_string(v, out); !r) return r;
    if (v.data() != out.data() || v.size() != out.size()) out.assign(v.data(), v.size());
    return {};
  }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Kind<bool> {
  static std::string expected() { return "a boolean"; }
  template <class Cur>
  static Result<void> read(Cur& c, bool& out) {
    if (auto r = detail::expect_type(c, JsonType::Bool, "a boolean"); !r) return r;
    auto b = c.read_bool();
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
  }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Kind<I> {
  static std::string expected() { return std::string(detail::int_name<I>()); }
  template <class Cur>
  static Result<void> read(Cur& c, I& out) {
    constexpr std::string_view name = detail::int_name<I>();
    if (auto r = detail::expect_type(c, JsonType::Number, name); !r) return r;
    auto n = c.read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Float: break;
      case Number::Unsigned:
        if (n->u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          out = static_cast<I>(n->u);
          return {};
        }
        return std::unexpected(c.error(fmt::format("invalid value: integer `{}`, expected {}", n->u, name)));
      case Number::Negative:
        if constexpr (std::is_signed_v<I>) {
          if (n->i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            out = static_cast<I>(n->i);
            return {};
          }
        }
        return std::unexpected(c.error(fmt::format("invalid value: integer `{}`, expected {}", n->i, name)));
    }
    return std::unexpected(
        c.error(fmt::format("invalid type: floating point `{}`, expected {}", format_f64(n->d), name)));
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_signed_v<I>) w.integer(v);
    else w.unsigned_integer(v);
  }
};

template <>
struct Kind<double> {
  static std::string expected() { return "f64"; }
  template <class Cur>
  static Result<void> read(Cur& c, double& out) {
    if (auto r = detail::expect_type(c, JsonType::Number, "f64"); !r) return r;
    auto n = c.read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Unsigned: out = static_cast<double>(n->u); break;
      case Number::Negative: out = static_cast<double>(n->i); break;
      case Number::Float: out = n->d; break;
    }
    return {};
  }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

template <>
struct Kind<float> {
  static std::string expected() { return "f32"; }
  template <class Cur>
  static Result<void> read(Cur& c, float& out) {
    if (auto r = detail::expect_type(c, JsonType::Number, "f32"); !r) return r;
    auto n = c.read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Unsigned: out = static_cast<float>(n->u); break;
      case Number::Negative: out = static_cast<float>(n->i); break;
      case Number::Float: {
        // Round the decimal text straight to 32 bits (going through a double could round twice).
        if (!n->text.empty()) {
          float f = 0;
          auto [p, ec] = std::from_chars(n->text.data(), n->text.data() + n->text.size(), f);
          if (ec == std::errc()) {
            out = f;
            break;
          }
        }
        out = static_cast<float>(n->d);
        break;
      }
    }
    return {};
  }
  static void write(JsonWriter& w, float v) { w.f32(v); }
};

template <class X>
struct Kind<std::optional<X>> {
  static std::string expected() { return Kind<X>::expected(); }
  template <class Cur>
  static Result<void> read(Cur& c, std::optional<X>& out) {
    auto t = c.peek_type();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonType::Null) {
      out.reset();
      return c.read_null();
    }
    if (!out) out.emplace();
    return Kind<X>::read(c, *out);
  }
  static void write(JsonWriter& w, const std::optional<X>& v) {
    if (v) Kind<X>::write(w, *v);
    else w.null();
  }
};

template <class X, class A>
struct Kind<std::vector<X, A>> {
  static std::string expected() { return "a sequence"; }
  template <class Cur>
  static Result<void> read(Cur& c, std::vector<X, A>& out) {
    if (auto r = detail::expect_type(c, JsonType::Array, "a sequence"); !r) return r;
    if (auto r = c.begin_array(); !r) return r;
    out.clear();
    for (;;) {
      auto more = c.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      out.emplace_back();
      if (auto r = Kind<X>::read(c, out.back()); !r) return r;
    }
  }
  static void write(JsonWriter& w, const std::vector<X, A>& v) {
    w.begin_array();
    for (const auto& e : v) Kind<X>::write(w, e);
    w.end_array();
  }
};

// A JSON object read as a map from member name to value; a name given twice keeps the later value.
// Written with the members in ascending byte order of their names.
template <class X, class C, class A>
struct Kind<std::map<std::string, X, C, A>> {
  static std::string expected() { return "a map"; }
  template <class Cur>
  static Result<void> read(Cur& c, std::map<std::string, X, C, A>& out) {
    if (auto r = detail::expect_type(c, JsonType::Object, "a map"); !r) return r;
    if (auto r = c.begin_object(); !r) return r;
    out.clear();
    std::string_view key;
    std::string scratch;
    for (;;) {
      auto more = c.next_key(key, scratch);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      std::string name(key);
      X value{};
      if (auto r = Kind<X>::read(c, value); !r) return r;
      out.insert_or_assign(std::move(name), std::move(value));
    }
  }
  static void write(JsonWriter& w, const std::map<std::string, X, C, A>& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(k);
      Kind<X>::write(w, x);
    }
    w.end_object();
  }
};

template <>
struct Kind<nlohmann::json> {
  static std::string expected() { return "any valid JSON value"; }
  template <class Cur>
  static Result<void> read(Cur& c, nlohmann::json& out) {
    auto t = c.peek_type();
    if (!t) return std::unexpected(t.error());
    switch (*t) {
      case JsonType::Null:
        out = nullptr;
        return c.read_null();
      case JsonType::Bool: {
        auto b = c.read_bool();
        if (!b) return std::unexpected(b.error());
        out = *b;
        return {};
      }
      case JsonType::Number: {
        auto n = c.read_number();
        if (!n) return std::unexpected(n.error());
        if (n->kind == Number::Unsigned) out = n->u;
        else if (n->kind == Number::Negative) out = n->i;
        else out = n->d;
        return {};
      }
      case JsonType::String: {
        std::string s;
        if (auto r = Kind<std::string>::read(c, s); !r) return r;
        out = std::move(s);
        return {};
      }
      case JsonType::Array: {
        if (auto r = c.begin_array(); !r) return r;
        out = nlohmann::json::array();
        for (;;) {
          auto more = c.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          out.push_back(nullptr);
          if (auto r = read(c, out.back()); !r) return r;
        }
      }
      case JsonType::Object: {
        if (auto r = c.begin_object(); !r) return r;
        out = nlohmann::json::object();
        std::string_view key;
        std::string scratch;
        for (;;) {
          auto more = c.next_key(key, scratch);
          if (!more) return std::unexpected(more.error());
          if (!*more) return {};
          nlohmann::json& slot = out[std::string(key)];  // a repeated key keeps the last value
          if (auto r = read(c, slot); !r) return r;
        }
      }
    }
    return {};
  }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.json(v); }
};

template <>
struct Kind<Bytes> {
  static std::string expected() { return "a hexadecimal string"; }
  template <class Cur>
  static Result<void> read(Cur& c, Bytes& out) {
    std::string s;
    if (auto r = Kind<std::string>::read(c, s); !r) return r;
    auto bytes = util::from_hex(s);
    if (!bytes)
      return std::unexpected(c.error(fmt::format("invalid value: {}, expected a hexadecimal string", describe_string(s))));
    out.data = std::move(*bytes);
    return {};
  }
  static void write(JsonWriter& w, const Bytes& v) { w.hex(v.data); }
};

template <DescribedEnum E>
struct Kind<E> {
  static std::string expected() { return fmt::format("enum {}", enum_of<E>.name); }
  template <class Cur>
  static Result<void> read(Cur& c, E& out) {
    constexpr auto& d = enum_of<E>;
    if (auto r = detail::expect_type(c, JsonType::String, expected()); !r) return r;
    std::string_view v;
    std::string scratch;
    if (auto r = c.read_string(v, scratch); !r) return r;
    for (const auto& var : d.variants) {
      if (var.text == v) {
        out = var.value;
        return {};
      }
    }
    std::array<std::string_view, d.variants.size()> texts{};
    for (std::size_t k = 0; k < texts.size(); ++k) texts[k] = d.variants[k].text;
    return std::unexpected(c.error(fmt::format("unknown variant `{}`, expected {}", v, detail::one_of(texts))));
  }
  static void write(JsonWriter& w, E v) {
    for (const auto& var : enum_of<E>.variants) {
      if (var.value == v) {
        w.string(var.text);
        return;
      }
    }
    w.null();
  }
};

template <DescribedEnum E>
constexpr std::string_view enum_text(E v) {
  for (const auto& var : enum_of<E>.variants)
    if (var.value == v) return var.text;
  return {};
}
template <DescribedEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& var : enum_of<E>.variants)
    if (var.text == text) return var.value;
  return std::nullopt;
}

// "struct Folder with 1 element", "struct DriveFile with 3 elements".
std::string array_description(std::string_view name, std::size_t fields);

template <DescribedRecord T>
struct Kind<T> {
  static constexpr auto& desc = record_of<T>;
  static constexpr std::size_t N = std::remove_cvref_t<decltype(desc)>::size;

  static std::string expected() { return fmt::format("struct {}", desc.name); }

  template <std::size_t I>
  static constexpr const auto& field_at() {
    return std::get<I>(desc.fields);
  }

  template <class Cur, std::size_t... I>
  static Result<void> read_field(Cur& c, T& out, std::size_t idx, std::index_sequence<I...>) {
    Result<void> r;
    (void)((idx == I ? (r = read_member<I>(c, out), true) : false) || ...);
    return r;
  }
  template <std::size_t I, class Cur>
  static Result<void> read_member(Cur& c, T& out) {
    const auto& f = field_at<I>();
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    return Kind<M>::read(c, out.*(f.member));
  }
  template <std::size_t... I>
  static void set_default(T& out, std::size_t idx, std::index_sequence<I...>) {
    (void)((idx == I ? (field_at<I>().set_default(out), true) : false) || ...);
  }
  template <std::size_t... I>
  static constexpr std::array<std::string_view, N> keys(std::index_sequence<I...>) {
    return {std::get<I>(desc.fields).key...};
  }
  template <std::size_t... I>
  static constexpr std::array<Presence, N> presences(std::index_sequence<I...>) {
    return {std::get<I>(desc.fields).presence...};
  }

  template <class Cur>
  static Result<void> read(Cur& c, T& out) {
    using Seq = std::make_index_sequence<N>;
    static constexpr auto key_list = keys(Seq{});
    static constexpr auto presence = presences(Seq{});
    auto t = c.peek_type();
    if (!t) return std::unexpected(t.error());
    if (*t == JsonType::Object) {
      if (auto r = c.begin_object(); !r) return r;
      std::array<bool, N> seen{};
      std::string_view key;
      std::string scratch;
      for (;;) {
        auto more = c.next_key(key, scratch);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        std::size_t idx = 0;
        while (idx < N && key_list[idx] != key) ++idx;
        if (idx == N) {
          if (auto r = c.skip_value(); !r) return r;
          continue;
        }
        if (seen[idx]) return std::unexpected(c.error_at_key(fmt::format("duplicate field `{}`", key)));
        seen[idx] = true;
        if (auto r = read_field(c, out, idx, Seq{}); !r) return r;
      }
      for (std::size_t k = 0; k < N; ++k) {
        if (seen[k]) continue;
        if (presence[k] == Presence::Required)
          return std::unexpected(c.error(fmt::format("missing field `{}`", key_list[k])));
        set_default(out, k, Seq{});  // optional: absent; defaulted: its default
      }
      return {};
    }
    if (*t == JsonType::Array) {
      if (auto r = c.begin_array(); !r) return r;
      for (std::size_t k = 0; k < N; ++k) {
        auto more = c.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) {
          // The array ended: defaulted fields take their default, any other fails the read.
          for (std::size_t j = k; j < N; ++j) {
            if (presence[j] != Presence::Defaulted)
              return std::unexpected(c.error(
                  fmt::format("invalid length {}, expected {}", j, array_description(desc.name, N))));
            set_default(out, j, Seq{});
          }
          return {};
        }
        if (auto r = read_field(c, out, k, Seq{}); !r) return r;
      }
      return c.end_record_array(N);
    }
    return std::unexpected(detail::invalid_type(c, expected()));
  }

  template <std::size_t... I>
  static void write_fields(JsonWriter& w, const T& v, std::index_sequence<I...>) {
    auto one = [&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      w.key(f.key);
      Kind<M>::write(w, v.*(f.member));
    };
    (one(std::get<I>(desc.fields)), ...);
  }
  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    write_fields(w, v, std::make_index_sequence<N>{});
    w.end_object();
  }
};

template <class T>
concept Encodable = requires { Kind<T>::expected(); };

// ------------------------------------------------------------------------------------------ entry points

// Any kind from a cursor (for code that reads a bigger document with TextCursor/ValueCursor itself).
template <class T, class Cur>
Result<void> read(Cur& c, T& out) {
  return Kind<T>::read(c, out);
}

// JSON text (a whole document; only whitespace may follow the value). Errors end in " at line L column C".
template <Encodable T>
Result<T> from_json(std::string_view text) {
  TextCursor c(text);
  T out{};
  if (auto r = Kind<T>::read(c, out); !r) return std::unexpected(r.error());
  if (auto r = c.finish(); !r) return std::unexpected(r.error());
  return out;
}

// An already-parsed JSON value (no positions in errors).
template <Encodable T, class Json>
  requires(std::is_same_v<Json, nlohmann::json> || std::is_same_v<Json, nlohmann::ordered_json>)
Result<T> from_value(const Json& value) {
  BasicValueCursor<Json> c(value);
  T out{};
  if (auto r = Kind<T>::read(c, out); !r) return std::unexpected(r.error());
  return out;
}

template <Encodable T>
void write(JsonWriter& w, const T& v) {
  Kind<T>::write(w, v);
}

// Compact JSON text.
template <Encodable T>
std::string to_json(const T& v) {
  std::string out;
  JsonWriter w(out);
  Kind<T>::write(w, v);
  return out;
}

// Indented JSON text: members on lines of their own, two spaces per level, ": " after keys,
// no line break after the last closing bracket.
template <Encodable T>
std::string to_json_indented(const T& v) {
  std::string out;
  JsonWriter w(out, true);
  Kind<T>::write(w, v);
  return out;
}

// The parsed value of a record's JSON (through its text; keys of records keep declaration order).
template <Encodable T>
nlohmann::ordered_json to_ordered_value(const T& v) {
  return nlohmann::ordered_json::parse(to_json(v));
}

// The expected-kind text of T ("u16", "a string", "struct Folder"), as used in "invalid type" texts.
template <Encodable T>
std::string expected_text() {
  return Kind<T>::expected();
}

}  // namespace zembra::records
