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
  // Replaces the pair; false once a final pair is set (the pair shown stays; this one is kept underneath).
  bool set(std::string phase, std::string detail);
  // Sets the pair shown until lift_final: start-up failed, later updates do not show.
  void set_final(std::string phase, std::string detail);
  // Ends a final pair (the failure was repaired): the latest pair given to set() shows again; returned.
  SetupStatusValue lift_final();
  SetupStatusValue get() const;

 private:
  mutable std::mutex mu_;
  SetupStatusValue value_;
  SetupStatusValue latest_;  // the latest pair given to set()
  bool final_ = false;
};

// {"phase": ..., "detail": ...}, in that order.
nlohmann::ordered_json to_json(const SetupStatusValue& v);

// Body of the command get_setup_status: a copy of the current status.
SetupStatusValue get_setup_status(const SetupStatus& status);

}  // namespace zembra::main
