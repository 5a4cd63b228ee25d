// The platform side of the watchdog: where our model server is shipped, the record of the servers we
// started (so that a later start can clear a stale one of ours, and only ours), and the
// launch_ollama_if_needed command.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "config/endpoints.h"
#include "llm/ollama_api.h"
#include "llm/watchdog.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace zembra::llm::watchdog {

namespace {

fs::path pid_file() { return platform::paths::runtime_dir() / "zembra-model-server.pid"; }

fs::path server_exe(const fs::path& bin_dir) {
  return (bin_dir.empty() ? platform::paths::bin_dir() : bin_dir) / std::string(kModelServerExecutable);
}

bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

SidecarFacility platform_sidecars(fs::path bin_dir) {
  SidecarFacility f;
  f.resolve = [bin_dir](std::string_view name) -> Result<fs::path> {
    fs::path exe;
    if (name == kSidecarName) exe = server_exe(bin_dir);
    else if (name == kLlamaServerSidecar) exe = (bin_dir.empty() ? platform::paths::bin_dir() : bin_dir) / std::string(name);
    else return fail("unknown sidecar " + std::string(name));
    if (!is_executable_file(exe)) return fail("no executable at " + exe.string());
    return exe;
  };
  f.spawn = [](const fs::path& exe, const std::vector<std::string>& args) -> Result<void> {
    using Kind = OutputEvent::Kind;
    platform::process::Callbacks callbacks;
    callbacks.on_stdout_line = [](std::string_view line) { forward_ollama_output({Kind::Line, std::string(line), {}}); };
    callbacks.on_stderr_line = [](std::string_view line) { forward_ollama_output({Kind::Line, std::string(line), {}}); };
    callbacks.on_exit = [](const platform::process::Exit& exit) {
      forward_ollama_output({Kind::Terminated, {}, exit.code});
    };
    // The server ends with this process: it asks for the parent-death signal itself and checks at its
    // start that its parent is still this process (the spawning thread, the watchdog's, lives as long).
    auto child = platform::process::Child::spawn(
        {.program = exe, .args = args, .env = {{"ZEMBRA_PARENT_PID", std::to_string(::getpid())}}},
        std::move(callbacks));
    if (!child) return std::unexpected(child.error());
    // Recorded so that the next start can clear it if it hangs; the handle is dropped, the process runs on.
    (void)platform::process::write_pid_file(pid_file(), (*child)->pid());
    return {};
  };
  return f;
}

void clear_stale_model_server(const fs::path& bin_dir) {
  platform::process::stop_stale_from_pid_file(pid_file(), server_exe(bin_dir));
}

LaunchTarget default_launch_target() {
  LaunchTarget t;
  const auto address = config::ollama_listen_address();
  t.host = address.host;
  t.port = address.port;
  t.programs.push_back(server_exe({}));
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    for (std::string dir; std::getline(ss, dir, ':');)
      if (!dir.empty()) t.programs.push_back(fs::path(dir) / "ollama");
  }
  return t;
}

nlohmann::json launch_ollama_if_needed(const LaunchTarget& target) {
  using namespace std::chrono_literals;
  if (ollama_api::is_listening(target.host, static_cast<std::uint16_t>(target.port), 500ms)) return {{"running", true}, {"launched", false}};
  for (const auto& program : target.programs) {
    if (!is_executable_file(program)) continue;
    // Detached from us: nobody reads its output or waits for it; the handle goes at once.
    if (platform::process::Child::spawn({.program = program, .args = {std::string(kSidecarArg)}}))
      return {{"running", false}, {"launched", true}};
    break;  // found but not started: the error is dropped
  }
  return {{"running", false}, {"launched", false}};
}

}  // namespace zembra::llm::watchdog
