#pragma once
// Failures are values: every fallible operation returns Result<T>.
#include <expected>
#include <string>
#include <utility>

namespace zembra {

struct Error {
  std::string message;  // at the command boundary this is the UI text, "CODE: message"
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace zembra
