/*
 * Reads temperatures from the sysfs tree and judges whether the hottest is within the limit. The
 * directory walker finds candidate files, the parser turns each into °C, and the overload without
 * arguments passes the fresh list to the one that decides. A missing directory or malformed file
 * only adds no reading, so a machine without sensors passes.
 */
#include "llm/thermal.h"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <system_error>

namespace zembra::orchestrator {
namespace fs = std::filesystem;
namespace {

// Sensor files hold an integer in milli-degrees Celsius.
bool read_millidegrees(const fs::path& file, float& out) {
  std::ifstream in(file);
  std::string text;
  if (!in || !std::getline(in, text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  long long milli = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), milli);
  // The whole text must be a number: "45000" gives 45.0, while "45000x" stops the parse early and
  // is refused.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return false;
  out = static_cast<float>(milli) / 1000.0f;
  return true;
}

template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be opened or advanced ends the walk quietly through ec instead of
  // throwing.
  for (; !ec && it != end; it.increment(ec)) f(it->path());
}

}  // namespace

std::vector<float> read_temperature_sensors(const fs::path& sys_root) {
  std::vector<float> temps;
  float t = 0;
  for_each_entry(sys_root / "class" / "hwmon", [&](const fs::path& hw) {
    for_each_entry(hw, [&](const fs::path& file) {
      const std::string name = file.filename().string();
      if (name.starts_with("temp") && name.ends_with("_input") && read_millidegrees(file, t))
        temps.push_back(t);
    });
  });
  for_each_entry(sys_root / "class" / "thermal", [&](const fs::path& zone) {
    if (zone.filename().string().starts_with("thermal_zone") && read_millidegrees(zone / "temp", t)) {
      temps.push_back(t);
    }
  });
  return temps;
}

bool is_thermally_safe(std::span<const float> temperatures_c) {
  float max = 0.0f;
  for (float t : temperatures_c) {
    if (!std::isnan(t) && t > max) max = t;
  }
  // The limit itself passes: 80000 in a sensor file is accepted, 81000 is not.
  return max <= kThermalLimitC;
}

bool is_thermally_safe() {
  const auto temps = read_temperature_sensors();
  return is_thermally_safe(temps);
}

}  // namespace zembra::orchestrator
