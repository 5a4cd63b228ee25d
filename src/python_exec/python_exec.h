#pragma once
// The entry for running Python code. The program carries no Python runtime: the entry makes its access
// and size checks and then refuses; no code is ever parsed or run. The agent's python_exec task ends
// with the same text.
//
//   auto r = python_exec::python_exec(*app_state.governor, platform::paths::app_data_dir(), code);
//   // always an error: the governor's refusal, "VAULT_ROOT_ERR: ...", the size limit, or kNotAvailable
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "governor/governor.h"
#include "util/result.h"

namespace zembra::python_exec {

inline constexpr std::string_view kNotAvailable = "PYTHON_EXEC: Python execution is not available in this build";
inline constexpr std::string_view kTooLong = "PYTHON_EXEC: code exceeds 100KB limit";
inline constexpr std::size_t kMaxCodeBytes = 100000;

// In this order: the governor ("python_exec"); the vault root "vault" under the application data folder
// (an unresolved folder: "VAULT_ROOT_ERR: {reason}"); more than 100000 bytes of code; otherwise
// kNotAvailable. Nothing is read, written, logged or stored.
Result<void> python_exec(const governor::Governor& governor, const Result<std::filesystem::path>& app_data_dir,
                         std::string_view code);

}  // namespace zembra::python_exec
