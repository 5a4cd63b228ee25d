// zembra-desktop: process entry.
#include <cstdio>
#include <cstring>

#include "app/entry.h"
#include "platform/crash.h"
#include "platform/paths.h"

namespace paths = zembra::platform::paths;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zembra-desktop %s\n", ZEMBRA_VERSION);
      return 0;
    }
  }
  zembra::main::set_ort_dylib_path(paths::exe_dir());
  zembra::log::Guard log_guard = zembra::main::init_logging();
  zembra::crash::install_panic_hook("0.1.8");

  std::printf("zembra-desktop %s\n", ZEMBRA_VERSION);
  std::printf("data:      %s\n", paths::app_data_dir().c_str());
  std::printf("logs:      %s\n", paths::logs_dir().c_str());
  std::printf("crashes:   %s\n", paths::crashes_dir().c_str());
  std::printf("runtime:   %s\n", paths::runtime_dir().c_str());
  std::printf("resources: %s\n", paths::resources_dir().c_str());
  std::printf("sidecars:  %s\n", paths::bin_dir().c_str());
  return 0;
}
