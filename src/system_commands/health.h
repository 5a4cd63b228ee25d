#pragma once
// The system health sample: processor load over 200 ms and memory use, graded.
//
//   auto text = system_commands::get_system_health();   // the SystemHealth JSON text
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/sysinfo.h"
#include "util/result.h"

namespace zembra::system_commands {

// "CRITICAL" when either load is over 90, else "WARNING" when either is over 70, else "NOMINAL".
std::string_view grade_system_health(float cpu_usage, float ram_usage);

// What the health sample reads; the defaults read /proc and sleep on the real clock.
struct HealthSampler {
  std::function<Result<platform::sysinfo::CpuTimes>()> cpu_times;
  std::function<Result<platform::sysinfo::Memory>()> memory;
  platform::Clock* clock = nullptr;
};
HealthSampler default_health_sampler();

// Samples processor load over 200 ms (blocking the calling thread) and memory use, grades them, and
// returns the SystemHealth JSON text.
Result<std::string> get_system_health(const HealthSampler& sampler = default_health_sampler());

}  // namespace zembra::system_commands
