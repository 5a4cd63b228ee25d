#pragma once
// The thermal check the chat pipeline consults per question: safe while no hardware temperature sensor
// reads above 80.0 °C.
#include <filesystem>
#include <span>
#include <vector>

namespace zembra::orchestrator {

inline constexpr float kThermalLimitC = 80.0f;

// Current readings in °C of every hardware temperature sensor under `sys_root` (normally "/sys"):
// hwmon temp*_input files and thermal zones. Unreadable or malformed files are skipped; nothing is cached.
std::vector<float> read_temperature_sensors(const std::filesystem::path& sys_root = "/sys");

// True when the list is empty or its maximum (starting at 0.0, NaN readings ignored) is at most 80.0.
bool is_thermally_safe(std::span<const float> temperatures_c);

// The check on this machine's sensors, read afresh.
bool is_thermally_safe();

}  // namespace zembra::orchestrator
