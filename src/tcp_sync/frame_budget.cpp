#include "tcp_sync/frame_budget.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <vector>

namespace zembra::tcp_sync {
namespace {

// What the tree's parts cost (64-bit libstdc++; each heap block with its allocator overhead).
constexpr std::size_t kBlock = 16;                  // malloc's own bytes per allocation
constexpr std::size_t kObject = 48 + kBlock;        // the map of an object
constexpr std::size_t kMember = 32 + 32 + 16 + kBlock;  // a map node: links, key string, value
constexpr std::size_t kArray = 24 + kBlock;         // the vector of an array
constexpr std::size_t kElement = 32;                // an element's slot, with the vector's spare room
constexpr std::size_t kString = 32 + kBlock;        // a string value; longer than 15 bytes: its storage too
constexpr std::size_t kShortString = 15;

// A value inside an array is charged its slot there; a member's value lives in the member's node.
struct Counter : nlohmann::json_sax<nlohmann::json> {
  std::size_t bytes = 0;
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  bool too_deep = false;
  std::string error;
  std::vector<bool> in_array;  // per open container: whether it is an array

  void text(std::size_t n) {
    if (n > kShortString) bytes += n + 1 + kBlock;
  }
  bool value() {
    if (!in_array.empty() && in_array.back()) bytes += kElement;
    return true;
  }
  bool open(bool array) {
    value();
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    in_array.push_back(array);
    return true;
  }
  bool close() {
    --depth;
    in_array.pop_back();
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& s) override {
    bytes += kString;
    text(s.size());
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    bytes += kObject;
    return open(false);
  }
  bool key(string_t& k) override {
    bytes += kMember;
    text(k.size());
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    bytes += kArray;
    return open(true);
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }
};

}  // namespace

Result<std::size_t> estimate_tree_bytes(std::string_view text, std::size_t max_depth) {
  Counter counter;
  counter.max_depth = max_depth;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &counter, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (counter.too_deep) return fail(fmt::format("frame too complex: nested deeper than {}", max_depth));
  if (!ok)
    return fail(fmt::format("frame refused: not JSON ({})", counter.error.empty() ? "no value" : counter.error));
  return counter.bytes;
}

Result<void> check_tree_budget(std::string_view text, std::size_t factor) {
  // Text that fails this pass is refused here: the full parser would build a tree of all it read before
  // finding the fault (a `[{},{},…` without its `]` grows to gigabytes first).
  auto bytes = estimate_tree_bytes(text);
  if (!bytes) return std::unexpected(bytes.error());
  const std::size_t budget = text.size() * factor + kTreeAllowance;
  if (*bytes > budget)
    return fail(fmt::format("frame too complex: its tree would take about {} bytes for {} bytes of text", *bytes,
                            text.size()));
  return {};
}

}  // namespace zembra::tcp_sync
