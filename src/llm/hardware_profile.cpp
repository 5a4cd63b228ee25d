/*
 * Derives the acceleration settings from a single number, the graphics memory given in the
 * environment. The text is parsed strictly, bad input becomes 0, and fixed thresholds turn the
 * number into a tier, two switches and a quantisation level.
 */
#include "llm/hardware_profile.h"

#include <cstdlib>
#include <limits>

#include "util/utf8.h"

namespace zembra::llm::watchdog {

std::string_view gpu_tier_name(GpuTier tier) {
  switch (tier) {
    case GpuTier::High:
      return "High";
    case GpuTier::Mid:
      return "Mid";
    case GpuTier::None:
      break;
  }
  return "None";
}

HardwareProfile profile_for_vram(uint64_t vram_mb) {
  HardwareProfile p;
  p.vram_mb = vram_mb;
  // The tier and the other settings share thresholds: 6144 gives Mid and "Q4_K_M", but both
  // switches stay off until 8192.
  p.gpu_tier = vram_mb >= 8192 ? GpuTier::High : vram_mb >= 4096 ? GpuTier::Mid : GpuTier::None;
  p.flash_attention = p.speculative_decode = vram_mb >= 8192;
  p.quant_level = vram_mb >= 4096 ? "Q4_K_M" : "IQ2_S";
  return p;
}

std::optional<uint64_t> parse_vram_mb(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, since the product itself could wrap. For 18446744073709551616
    // the last digit is 6, the limit is 1844674407370955160 and the value so far ends in 161, so
    // it is rejected.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

HardwareProfile detect_hardware_profile() {
  uint64_t vram = 0;
  if (const char* v = std::getenv("ZEMBRA_VRAM_MB_OVERRIDE"); v != nullptr && utf8::is_valid(v)) {
    vram = parse_vram_mb(v).value_or(0);
  }
  return profile_for_vram(vram);
}

nlohmann::ordered_json to_json(const HardwareProfile& p) {
  nlohmann::ordered_json j;
  j["gpu_tier"] = gpu_tier_name(p.gpu_tier);
  j["vram_mb"] = p.vram_mb;
  j["flash_attention"] = p.flash_attention;
  j["speculative_decode"] = p.speculative_decode;
  j["quant_level"] = p.quant_level;
  return j;
}

}  // namespace zembra::llm::watchdog
