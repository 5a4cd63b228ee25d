#pragma once
// The setup status: a phase and a detail text that the backend boot thread updates and the UI reads
// (command get_setup_status, event "setup-status"). Registered once as managed state.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace zembra::main {

struct SetupStatusValue {
  std::string phase;
  std::string detail;
};

class SetupStatus {
 public:
  // Starts as ("preparing", "Preparing…").
  SetupStatus();
  // Replaces the pair; false (and nothing changes) once a final pair is set.
  bool set(std::string phase, std::string detail);
  // Sets the pair for the rest of the run: start-up failed for good, later updates change nothing.
  void set_final(std::string phase, std::string detail);
  SetupStatusValue get() const;

 private:
  mutable std::mutex mu_;
  SetupStatusValue value_;
  bool final_ = false;
};

// {"phase": ..., "detail": ...}, in that order.
nlohmann::ordered_json to_json(const SetupStatusValue& v);

// Body of the command get_setup_status: a copy of the current status.
SetupStatusValue get_setup_status(const SetupStatus& status);

}  // namespace zembra::main
