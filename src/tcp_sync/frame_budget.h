#pragma once
// The memory a frame's JSON tree would take, counted by one pass over its text before any tree exists.
// A frame whose tree would exceed a few times its own bytes or nest too deeply is refused before it is
// parsed: a change set's rows take about seven times their text, `[{},{},…]` some thirty times.
//
//   if (auto ok = tcp_sync::check_tree_budget(text); !ok) return ok;   // "frame too complex: ..."
#include <cstddef>
#include <string_view>

#include "util/result.h"

namespace zembra::tcp_sync {

inline constexpr std::size_t kTreeBytesPerFrameByte = 12;
inline constexpr std::size_t kTreeAllowance = 64 * 1024;  // small frames: their tree may exceed the ratio
inline constexpr std::size_t kMaxFrameDepth = 64;

// The estimated bytes of the parsed tree (values, containers, members, string storage, allocator
// overhead), or an error for text that is not JSON ("frame refused: not JSON (...)").
Result<std::size_t> estimate_tree_bytes(std::string_view text, std::size_t max_depth = kMaxFrameDepth);

// Fails with "frame too complex: ..." when the tree would exceed `factor` times the text's bytes plus the
// allowance, or nests deeper than kMaxFrameDepth, and with "frame refused: not JSON (...)" for text that
// is not one whole JSON value: no tree is built for either.
Result<void> check_tree_budget(std::string_view text, std::size_t factor = kTreeBytesPerFrameByte);

}  // namespace zembra::tcp_sync
