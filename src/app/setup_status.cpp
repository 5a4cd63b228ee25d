/*
 * Keeps two pairs under one mutex, the one shown and the newest one given to set(), so a final
 * failure can cover later updates without losing them.
 */
#include "app/setup_status.h"

namespace zembra::main {

// latest_ copies value_, which works because the header declares value_ first.
SetupStatus::SetupStatus() : value_{"preparing", "Preparing\u2026"}, latest_(value_) {}

bool SetupStatus::set(std::string phase, std::string detail) {
  std::lock_guard lock(mu_);
  // Stored before the final_ check, so lift_final() can bring back an update refused here.
  latest_ = {std::move(phase), std::move(detail)};
  if (final_) return false;
  value_ = latest_;
  return true;
}

SetupStatusValue SetupStatus::lift_final() {
  std::lock_guard lock(mu_);
  final_ = false;
  value_ = latest_;
  return value_;
}

void SetupStatus::set_final(std::string phase, std::string detail) {
  std::lock_guard lock(mu_);
  final_ = true;
  value_.phase = std::move(phase);
  value_.detail = std::move(detail);
}

SetupStatusValue SetupStatus::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

nlohmann::ordered_json to_json(const SetupStatusValue& v) {
  nlohmann::ordered_json j;
  j["phase"] = v.phase;
  j["detail"] = v.detail;
  return j;
}

SetupStatusValue get_setup_status(const SetupStatus& status) { return status.get(); }

}  // namespace zembra::main
