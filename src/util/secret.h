#pragma once
// A value that must never be printed: keys, tokens, PINs, passwords. It has no formatter, so it cannot
// reach a log line or any fmt::format call; read it only through expose() where it is actually used.
#include <string>
#include <utility>

namespace zembra::util {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  const std::string& expose() const { return value_; }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

}  // namespace zembra::util
