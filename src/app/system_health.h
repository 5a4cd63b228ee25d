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
#include "system_commands/health.h"
#include "util/result.h"

namespace zembra::main {

inline constexpr std::uint64_t kFreeSpaceMinimum = 4'294'967'296ull;  // strictly more is enough

// The health sample lives with the system commands; these names stay for the app's callers.
using system_commands::default_health_sampler;
using system_commands::get_system_health;
using system_commands::grade_system_health;
using system_commands::HealthSampler;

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
