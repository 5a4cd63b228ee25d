#pragma once
// The start-up hardware check and the system health command.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "llm/hardware_profile.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/sysinfo.h"
#include "records/status.h"
#include "util/result.h"

namespace zembra::main {

inline constexpr std::uint64_t kFreeSpaceMinimum = 4'294'967'296ull;  // strictly more is enough

// "CRITICAL" when either load is over 90, else "WARNING" when either is over 70, else "NOMINAL".
std::string_view grade_system_health(float cpu_usage, float ram_usage);

// What the health sample reads; the defaults read /proc and sleep on the real clock.
struct HealthSampler {
  std::function<Result<platform::sysinfo::CpuTimes>()> cpu_times;
  std::function<Result<platform::sysinfo::Memory>()> memory;
  platform::Clock* clock = nullptr;
};
HealthSampler default_health_sampler();

// Samples processor load over 200 ms and memory use, grades them, and returns the SystemHealth JSON text.
Result<std::string> get_system_health(const HealthSampler& sampler = default_health_sampler());

struct HardwareCheckInputs {
  std::function<std::uint64_t()> free_bytes;               // over all real disks
  std::function<bool(const std::string& url)> url_answers;  // GET answered with 2xx
  std::function<llm::watchdog::HardwareProfile()> profile;
  std::function<std::string()> model_server_base;          // config::ollama_host
};
HardwareCheckInputs default_hardware_check_inputs();

// Emits "hardware-warning" (to every window) and logs a warning when the machine falls short; otherwise
// does nothing visible.
void check_hardware_at_startup(platform::EventSink& events,
                               const HardwareCheckInputs& inputs = default_hardware_check_inputs());

}  // namespace zembra::main
