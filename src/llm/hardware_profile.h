#pragma once
// The hardware profile that sizes the local model runtime's acceleration. It comes from one setting, the
// environment variable ZEMBRA_VRAM_MB_OVERRIDE (graphics memory in MiB); the GPU itself is not probed.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::llm::watchdog {

enum class GpuTier { None, Mid, High };

// "None", "Mid", "High".
std::string_view gpu_tier_name(GpuTier tier);

struct HardwareProfile {
  GpuTier gpu_tier = GpuTier::None;
  uint64_t vram_mb = 0;
  bool flash_attention = false;
  bool speculative_decode = false;
  std::string quant_level = "IQ2_S";  // "IQ2_S" or "Q4_K_M"
};

// The profile for a given VRAM size (the thresholds 4096 and 8192 MiB).
HardwareProfile profile_for_vram(uint64_t vram_mb);

// Reads ZEMBRA_VRAM_MB_OVERRIDE on every call: an optional single "+" then decimal digits only, at most
// 2^64-1; anything else (or unset, or not valid UTF-8) counts as 0 MiB.
HardwareProfile detect_hardware_profile();

// Parses a VRAM setting text by the rule above (nullopt when invalid).
std::optional<uint64_t> parse_vram_mb(std::string_view text);

// {"gpu_tier", "vram_mb", "flash_attention", "speculative_decode", "quant_level"} in that order.
nlohmann::ordered_json to_json(const HardwareProfile& profile);

}  // namespace zembra::llm::watchdog
