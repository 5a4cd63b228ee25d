#pragma once
// The hardware profile as a record of the record layer (records/record.h): written and read with the
// record layer's rules, `GpuTier` by its mixed-case variant names.
#include <type_traits>

#include "llm/hardware_profile.h"
#include "records/record.h"

namespace zembra::llm::watchdog {

// `GpuTier` keeps its mixed-case variant names as its JSON and text form.
constexpr auto enum_description(std::type_identity<GpuTier>) {
  using namespace zembra::records;
  return enumeration<GpuTier>("GpuTier", variant(GpuTier::None, "None"), variant(GpuTier::Mid, "Mid"),
                              variant(GpuTier::High, "High"));
}

constexpr auto record_description(std::type_identity<HardwareProfile>) {
  using namespace zembra::records;
  return record<HardwareProfile>(
      "HardwareProfile", field("gpu_tier", &HardwareProfile::gpu_tier), field("vram_mb", &HardwareProfile::vram_mb),
      field("flash_attention", &HardwareProfile::flash_attention),
      field("speculative_decode", &HardwareProfile::speculative_decode),
      field("quant_level", &HardwareProfile::quant_level));
}

}  // namespace zembra::llm::watchdog
