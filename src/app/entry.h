#pragma once
// The first steps of the program's entry, in this order: the ONNX Runtime library path, logging, and
// (platform/crash.h) the crash hook.
#include <filesystem>

#include "platform/log.h"

namespace zembra::main {

// Points ORT_DYLIB_PATH at libonnxruntime.so.1 in `exe_dir` when that file exists, replacing any value
// the user set; leaves the environment alone otherwise (or when `exe_dir` is empty). Returns true when
// it set the variable. A failure to set it is fatal.
bool set_ort_dylib_path(const std::filesystem::path& exe_dir);

// Installs the daily JSON-line log in the logs folder. A failure is fatal
// ("initializing rolling file appender failed", "Unable to install global subscriber").
// Keep the guard until the event loop returns.
log::Guard init_logging();

}  // namespace zembra::main
