/*
 * Walks a parsed JSON tree in place: pending_ marks the value to read next, and a stack of frames
 * records how far each open array or object has been consumed. next_element and next_key move
 * pending_; the read methods only look at what it points to. Callers are expected to check
 * peek_type first, because the typed getters throw on a mismatch. The only errors returned here
 * are for nesting too deep and for a record array with surplus elements.
 */
#pragma once
// The same pull cursor as TextCursor, walking an already-parsed nlohmann::json (or ordered_json) value:
// lets one set of record and kind readers serve JSON text and parsed JSON values. Errors carry no
// position; a record array with more elements than fields fails with
// "invalid length N, expected fewer elements in array".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "records/json_text.h"

namespace zembra::records {

template <class Json>
class BasicValueCursor {
 public:
  // Only the address is kept, so the root value must outlive the cursor and must not be modified
  // while it is being walked.
  explicit BasicValueCursor(const Json& root) : pending_(&root) {}

  static constexpr bool has_positions = false;

  Result<JsonType> peek_type() {
    using T = typename Json::value_t;
    switch (pending_->type()) {
      case T::null:
      case T::discarded:
      case T::binary: return JsonType::Null;  // binary never comes out of JSON text
      case T::boolean: return JsonType::Bool;
      case T::number_integer:
      case T::number_unsigned:
      case T::number_float: return JsonType::Number;
      case T::string: return JsonType::String;
      case T::array: return JsonType::Array;
      case T::object: return JsonType::Object;
    }
    return JsonType::Null;
  }
  Result<void> read_null() { return {}; }
  Result<bool> read_bool() { return pending_->template get<bool>(); }
  // Number::text stays empty here, so the float reader falls back to narrowing the double in d.
  Result<Number> read_number() {
    using T = typename Json::value_t;
    Number n;
    switch (pending_->type()) {
      case T::number_unsigned:
        n.kind = Number::Unsigned;
        n.u = pending_->template get<std::uint64_t>();
        break;
      case T::number_integer: {
        auto v = pending_->template get<std::int64_t>();
        // A signed node may still hold a value of 0 or more; it is reported as Unsigned so that
        // Negative implies below zero. A stored 5 gives u = 5, a stored -5 gives i = -5.
        if (v >= 0) {
          n.kind = Number::Unsigned;
          n.u = static_cast<std::uint64_t>(v);
        } else {
          n.kind = Number::Negative;
          n.i = v;
        }
        break;
      }
      default:
        n.kind = Number::Float;
        n.d = pending_->template get<double>();
    }
    return n;
  }
  // The view points into the tree's own string, so the scratch buffer is left untouched.
  Result<void> read_string(std::string_view& view, std::string&) {
    view = pending_->template get_ref<const typename Json::string_t&>();
    return {};
  }

  Result<void> begin_array() {
    if (auto r = enter(); !r) return r;
    frames_.push_back(Frame{pending_, 0, {}});
    return {};
  }
  // The frame is popped when the elements run out, so a caller that stops early must close the
  // array through end_record_array instead.
  Result<bool> next_element() {
    Frame& f = frames_.back();
    if (f.index < f.node->size()) {
      pending_ = &(*f.node)[f.index++];
      return true;
    }
    frames_.pop_back();
    return false;
  }
  Result<void> end_record_array(std::size_t) {
    Frame& f = frames_.back();
    // index counts the elements handed out. With two fields read from a three-element array, 2 < 3
    // fails with "invalid length 3"; with exactly two elements the frame is popped here, since
    // next_element never got to return false.
    if (f.index < f.node->size())
      return std::unexpected(Error(fmt::format("invalid length {}, expected fewer elements in array", f.node->size())));
    frames_.pop_back();
    return {};
  }

  Result<void> begin_object() {
    if (auto r = enter(); !r) return r;
    frames_.push_back(Frame{pending_, 0, pending_->begin()});
    return {};
  }
  Result<bool> next_key(std::string_view& key, std::string&) {
    Frame& f = frames_.back();
    if (f.it == f.node->end()) {
      frames_.pop_back();
      return false;
    }
    key = f.it.key();
    pending_ = &f.it.value();
    // Advancing now, before the value is read, is what lets skip_value do nothing: the next call
    // simply moves pending_ on to the following member.
    ++f.it;
    return true;
  }

  Result<void> skip_value() { return {}; }

  // Describes the value about to be read, for "invalid type: {}, expected {}".
  Result<std::string> describe_next() {
    using T = typename Json::value_t;
    const Json& v = *pending_;
    switch (v.type()) {
      case T::boolean: return fmt::format("boolean `{}`", v.template get<bool>());
      case T::number_integer:
      case T::number_unsigned:
      case T::number_float: return describe_number(*read_number());
      case T::string: return describe_string(v.template get_ref<const typename Json::string_t&>());
      case T::array: return std::string("sequence");
      case T::object: return std::string("map");
      default: return std::string("null");
    }
  }
  Result<void> finish() { return {}; }

  Error error(std::string_view message) const { return Error(std::string(message)); }
  Error error_at_next(std::string_view message) const { return Error(std::string(message)); }
  Error error_at_key(std::string_view message) const { return Error(std::string(message)); }

  // The value about to be read (for describing it in an error text).
  const Json& pending() const { return *pending_; }

 private:
  Result<void> enter() {
    // The stack size is the current depth, so 127 containers may be open and opening the 128th
    // fails.
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth)) return std::unexpected(Error("recursion limit exceeded"));
    return {};
  }
  struct Frame {
    const Json* node;
    std::size_t index;
    typename Json::const_iterator it;
  };
  const Json* pending_;
  std::vector<Frame> frames_;
};

using ValueCursor = BasicValueCursor<nlohmann::json>;
using OrderedValueCursor = BasicValueCursor<nlohmann::ordered_json>;

}  // namespace zembra::records
