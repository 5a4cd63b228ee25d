/*
 * Settles the context window size: a stored choice counts only if it parses and is one of the
 * offered sizes, and everything else falls back to a size chosen by memory.
 */
#include "llm/context_size.h"

#include <algorithm>
#include <limits>

#include "platform/sysinfo.h"
#include "util/utf8.h"

namespace zembra::llm::model_manager {

uint32_t auto_ctx_size(uint64_t ram_mb) { return ram_mb < 12288 ? 8192 : 16384; }

uint64_t total_ram_mb() {
  auto memory = platform::sysinfo::read_memory();
  return memory ? memory->total_bytes >> 20 : 0;  // unreadable: 0 MiB, so the smaller automatic size
}

std::optional<uint32_t> parse_ctx_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The value is below 2^32 before this step, so the 64-bit product cannot wrap before the
    // check.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

uint32_t parse_ctx_size(std::optional<std::string_view> setting, uint64_t ram_mb) {
  if (!setting) return auto_ctx_size(ram_mb);
  const auto n = parse_ctx_number(utf8::trim(*setting));
  // "4096" parses but is not offered, so with 16384 MiB of memory the result is 16384.
  if (n && std::ranges::find(kOfferedCtxSizes, *n) != kOfferedCtxSizes.end()) return *n;
  return auto_ctx_size(ram_mb);
}

}  // namespace zembra::llm::model_manager
