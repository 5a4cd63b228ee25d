#pragma once
// The llama-server context window: the stored `llama_ctx_size` choice, else an automatic size by memory.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zembra::llm::model_manager {

inline constexpr std::array<uint32_t, 3> kOfferedCtxSizes{8192, 16384, 32768};

// 8192 below 12288 MiB of total memory, otherwise 16384.
uint32_t auto_ctx_size(uint64_t ram_mb);

// The machine's total physical memory in MiB (bytes / 2^20, remainder dropped), queried afresh.
uint64_t total_ram_mb();

// A trimmed text read as an unsigned 32-bit decimal: one optional leading "+", then ASCII digits only
// (leading zeros allowed), at most 2^32-1; nullopt for anything else (empty, "+", "-8192", "8k", ...).
std::optional<uint32_t> parse_ctx_number(std::string_view text);

// The stored setting (trimmed of Unicode white space; an optional "+", digits, leading zeros allowed, at most
// 2^32-1) when it names an offered size; otherwise the automatic size for `ram_mb`.
uint32_t parse_ctx_size(std::optional<std::string_view> setting, uint64_t ram_mb);

}  // namespace zembra::llm::model_manager
