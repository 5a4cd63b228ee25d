/*
 * Supplies std::unexpected and std::expected when the library does not announce its own through
 * __cpp_lib_expected. A function returns either a value or an unexpected, which converts
 * implicitly into the failed state; callers test the result before using operator* or error(). The
 * <version> include must come before the test, as it defines that macro.
 */
#pragma once
// Only for building the fuzz target with clang 14, whose language level hides libstdc++'s
// std::expected: a minimal stand-in with the members the record layer uses. Never part of the program.
#include <version>
#if !defined(__cpp_lib_expected)
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

// Index 0 of the variant is success and index 1 failure. Access goes by index, so T and E may be
// the same type.
template <class T, class E>
class expected {
 public:
  expected() : v_(std::in_place_index<0>) {}
  // Excluding expected itself leaves copies and moves to the generated constructors; excluding
  // unexpected<E> sends errors to the constructor below.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                  !std::is_same_v<std::decay_t<U>, expected> &&
                                                  !std::is_same_v<std::decay_t<U>, unexpected<E>>>>
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& u) const {
    return has_value() ? **this : static_cast<T>(std::forward<U>(u));
  }

 private:
  std::variant<T, E> v_;
};

// With no value to store, a flag marks success, and e_ exists even then, so E must be
// default-constructible.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u).error()), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void operator*() const {}
  const E& error() const& { return e_; }
  E& error() & { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};

}  // namespace std
#endif
