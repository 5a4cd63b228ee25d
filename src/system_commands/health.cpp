/*
 * Takes two processor-time readings 200 ms apart, reads memory, grades both percentages and
 * returns them as JSON; a failed reading leaves its field as SystemHealth initialises it and does
 * not fail the call.
 */
#include "system_commands/health.h"

#include "records/record.h"
#include "records/status.h"

namespace zembra::system_commands {

namespace si = platform::sysinfo;

std::string_view grade_system_health(float cpu_usage, float ram_usage) {
  if (ram_usage > 90.0f || cpu_usage > 90.0f) return "CRITICAL";
  if (cpu_usage > 70.0f || ram_usage > 70.0f) return "WARNING";
  return "NOMINAL";
}

HealthSampler default_health_sampler() {
  return {[] { return si::read_cpu_times(); }, [] { return si::read_memory(); }, &platform::real_clock()};
}

Result<std::string> get_system_health(const HealthSampler& sampler) {
  platform::Clock& clock = sampler.clock ? *sampler.clock : platform::real_clock();
  auto before = sampler.cpu_times();
  clock.sleep_for(std::chrono::milliseconds(200));
  auto after = sampler.cpu_times();
  records::SystemHealth h;
  if (before && after) h.cpu_usage = si::cpu_usage_between(*before, *after);
  // The total is the divisor, so zero is kept out; 16 GiB in total with 4 GiB available gives (16
  // - 4) / 16 * 100 = 75, which grades as WARNING.
  if (auto mem = sampler.memory(); mem && mem->total_bytes > 0) {
    const float total = static_cast<float>(mem->total_bytes);
    const float available = static_cast<float>(mem->available_bytes);
    h.ram_usage = (total - available) / total * 100.0f;
  }
  h.status = std::string(grade_system_health(h.cpu_usage, h.ram_usage));
  return records::to_json(h);
}

}  // namespace zembra::system_commands
