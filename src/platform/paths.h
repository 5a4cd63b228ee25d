#pragma once
// The folders the program uses (XDG base directories on Linux) and the files beside the executable.
#include <filesystem>

namespace zembra::platform::paths {

std::filesystem::path exe_path();       // the running executable (empty when unknown)
std::filesystem::path exe_dir();        // its folder (empty when unknown)
std::filesystem::path bin_dir();        // exe_dir()/bin: sidecar executables
std::filesystem::path resources_dir();  // exe_dir()/resources: run-time files shipped with the program

std::filesystem::path home_dir();       // $HOME (or the passwd entry)
std::filesystem::path data_home();      // $XDG_DATA_HOME, else ~/.local/share; "." when neither resolves
std::filesystem::path config_home();    // $XDG_CONFIG_HOME, else ~/.config
std::filesystem::path runtime_dir();    // $XDG_RUNTIME_DIR, else a per-user 0700 folder under $TMPDIR (/tmp)

std::filesystem::path app_data_dir();   // data_home()/com.zembra.desktop: database, markers, escrow, backups
std::filesystem::path local_app_dir();  // data_home()/com.vovureva.app: logs and crash reports
std::filesystem::path logs_dir();       // local_app_dir()/logs
std::filesystem::path crashes_dir();    // local_app_dir()/crashes
std::filesystem::path backend_data_dir();  // app_data_dir()/backend-data

}  // namespace zembra::platform::paths
