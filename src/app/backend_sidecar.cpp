#include "app/backend_sidecar.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/backend_bundle.h"
#include "config/backend.h"
#include "platform/credential_store.h"
#include "platform/log.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace fs = std::filesystem;
namespace proc = zembra::platform::process;

namespace zembra::main {
namespace {

constexpr std::string_view kService = "zembra-ai";
constexpr std::string_view kJwtEntry = "backend-jwt-secret";

std::string trim_ascii_ws(std::string_view s) {
  auto t = utf8::trim(s);
  return std::string(t);
}

// The file's text; empty when it cannot be read. A /proc file of a process that ends while it is read fails
// the read (ESRCH), which the stream reports by throwing: that is a process gone, not an error of ours.
std::string read_text(const fs::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void boot_log(const fs::path& file, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (out) out << line << '\n';
}

std::string load_or_create_jwt_secret(const fs::path& backend_data_dir) {
  auto store = platform::credential_store();
  if (auto v = store->get(kService, kJwtEntry); v) {
    std::string t = trim_ascii_ws(*v);
    if (t.size() >= 32) return t;
  }
  const fs::path legacy = backend_data_dir / ".jwt_secret";
  std::error_code ec;
  if (fs::exists(legacy, ec)) {
    std::string text = read_text(legacy);
    if (utf8::is_valid(text)) {
      std::string t = trim_ascii_ws(text);
      if (t.size() >= 32) {
        if (store->set(kService, kJwtEntry, t)) fs::remove(legacy, ec);
        return t;
      }
    }
  }
  std::string fresh = util::to_hex(util::random_bytes(48));
  (void)store->set(kService, kJwtEntry, fresh);
  return fresh;
}

std::string termination_line(const proc::Exit& exit) {
  return "[backend terminated] code=" + platform::process::exit_status_text(exit.code) +
         " signal=" + platform::process::exit_status_text(exit.signal) + "\n";
}

namespace {

// The user id that owns the process, or nothing when it is gone.
std::optional<uid_t> process_owner(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

// Ours only when it runs as this user and its command line names the entry script of an app-backend folder
// in our data folder (the text stays the same after the folder was deleted).
bool is_our_backend(pid_t pid, const fs::path& backend_data_dir) {
  if (pid <= 1 || pid == ::getpid()) return false;
  auto owner = process_owner(pid);
  if (!owner || *owner != ::getuid()) return false;
  std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string marker = (backend_data_dir / "app-backend-").string();
  return cmdline.find(marker) != std::string::npos;
}

bool stop_our_backend(pid_t pid) {
  if (::kill(pid, SIGTERM) != 0) return false;
  auto gone = [&] {
    if (::kill(pid, 0) != 0) return true;
    // A process that has ended but is not reaped yet (a zombie) is gone too.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  for (int i = 0; i < 30; ++i) {
    if (gone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 20 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

// The socket inodes listening on the TCP port (IPv4 and IPv6).
std::vector<std::string> listening_inodes(int port) {
  std::vector<std::string> inodes;
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port) & 0xffffu);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state == "0A" && local.ends_with(want) && inode != "0") inodes.push_back("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// The processes holding one of the sockets open.
std::vector<pid_t> socket_holders(const std::vector<std::string>& sockets) {
  std::vector<pid_t> pids;
  if (sockets.empty()) return pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(sockets.begin(), sockets.end(), target) != sockets.end()) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

}  // namespace

bool stop_stale_backend(const fs::path& pid_file, const fs::path& backend_data_dir) {
  auto pid = proc::read_pid_file(pid_file);
  std::error_code ec;
  fs::remove(pid_file, ec);
  if (!pid || !is_our_backend(*pid, backend_data_dir)) return false;
  return stop_our_backend(*pid);
}

int stop_stale_backends(const fs::path& backend_data_dir, int port) {
  int stopped = stop_stale_backend(backend_data_dir / kBackendPidFile, backend_data_dir) ? 1 : 0;
  // One whose PID file is gone (an earlier wipe took it) still holds the port.
  if (port > 0)
    for (pid_t pid : socket_holders(listening_inodes(port)))
      if (is_our_backend(pid, backend_data_dir) && stop_our_backend(pid)) ++stopped;
  return stopped;
}

BackendSidecar::BackendSidecar(BackendSidecarOptions options) : opt_(std::move(options)) {}

void BackendSidecar::status(std::string_view phase, std::string_view detail) {
  if (opt_.status) opt_.status(phase, detail);
}

void BackendSidecar::log(std::string_view line) { boot_log(opt_.boot_log, line); }

std::optional<pid_t> BackendSidecar::running_pid() const {
  std::lock_guard lock(mu_);
  if (child_ && child_->running()) return child_->pid();
  return std::nullopt;
}

void BackendSidecar::stop() {
  std::shared_ptr<proc::Child> child;
  {
    // Under the lock: a service the boot thread starts from now on sees the flag and is stopped there.
    std::lock_guard lock(mu_);
    stopping_ = true;
    child = child_;
  }
  wake_cv_.notify_all();
  if (child && child->running()) child->stop(std::chrono::seconds(3));
  std::unique_lock lock(mu_);
  if (!ended_cv_.wait_for(lock, kStopWait, [&] { return !running_; }))
    log("[Backend] the supervisor did not end within " + std::to_string(kStopWait.count()) + " s of the stop");
}

void BackendSidecar::run() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    running_ = true;
  }
  struct Ended {
    BackendSidecar& s;
    ~Ended() {
      {
        std::lock_guard lock(s.mu_);
        s.running_ = false;
      }
      s.ended_cv_.notify_all();
    }
  } ended{*this};
  std::error_code ec;
  fs::remove(opt_.boot_log, ec);
  log("[Backend] boot thread entered");
  status("preparing", "Preparing backend\u2026");

  if (opt_.app_data_dir.empty()) {
    log("[Backend] no app-data dir: unknown application data folder");
    status("failed", "Could not resolve the app data folder.");
    return;
  }
  fs::create_directories(opt_.app_data_dir / "logs", ec);
  if (opt_.resources_dir.empty()) {
    log("[Backend] no resource dir: unknown resource folder");
    status("failed", "Could not resolve the app resource folder.");
    return;
  }
  const fs::path data_dir = opt_.app_data_dir / "backend-data";
  const fs::path archive = opt_.resources_dir / "backend.zip";
  log("[Backend] zip = " + archive.string() + " (exists: " + (fs::exists(archive, ec) ? "true" : "false") + ")");

  // A service left over from an earlier run was stopped by setup before anything touched the data.
  const fs::path pid_file = data_dir / kBackendPidFile;
  if (stopping()) return;
  status("preparing", "Unpacking ZEMBRA\u2026");

  auto folder = extract_backend_bundle(archive, data_dir);
  if (!folder) {
    log("[Backend] extract failed: " + folder.error().message + " (zip=" + archive.string() + ")");
    status("failed", "Could not unpack the backend.");
    return;
  }
  log("[Backend] using backend at " + folder->string());
  const fs::path entry = *folder / "index.js";
  const fs::path migrations = *folder / "drizzle_sqlite";
  fs::create_directories(data_dir, ec);
  const std::string jwt = load_or_create_jwt_secret(data_dir);
  const fs::path backend_log = opt_.app_data_dir / "logs" / "backend.log";
  const std::string chat_model = opt_.chat_model ? opt_.chat_model() : std::string();
  log("[Backend] chat model for AI features: " + chat_model);

  for (int i = 0; !stopping(); ++i) {
    if (!fs::exists(opt_.sidecar, ec)) {
      log("[Backend] sidecar setup failed: sidecar executable not found: " + opt_.sidecar.string());
      status("failed", "Backend runtime is missing.");
      return;
    }
    proc::Launch launch;
    launch.program = opt_.sidecar;
    launch.args = {utf8::to_valid_lossy(entry.string())};
    launch.cwd = data_dir;
    launch.env = {{"NODE_ENV", "production"},
                {"JWT_SECRET", jwt},
                {"ZEMBRA_BACKEND_DATA_DIR", utf8::to_valid_lossy(data_dir.string())},
                {"ZEMBRA_APP_DATA_DIR", utf8::to_valid_lossy(opt_.app_data_dir.string())},
                {"MIGRATIONS_DIR", utf8::to_valid_lossy(migrations.string())},
                {"ZEMBRA_LOCAL_SECRET", opt_.local_secret},
                {"ZEMBRA_CHAT_MODEL", chat_model},
                // The service ends when this process does (the launcher asks for a parent-death signal),
                // and it checks at its start that its parent is still this process.
                {"ZEMBRA_PARENT_PID", std::to_string(::getpid())}};
    for (auto& kv : config::google_oauth_settings()) launch.env.push_back(std::move(kv));
    for (const auto& kv : opt_.extra_env) launch.env.push_back(kv);

    // The watcher: output appended unchanged, then the termination line.
    fs::create_directories(backend_log.parent_path(), ec);
    auto out = std::make_shared<std::ofstream>(backend_log, std::ios::binary | std::ios::app);
    auto out_mu = std::make_shared<std::mutex>();
    proc::Callbacks cb;
    cb.on_output = [out, out_mu](proc::Stream, std::string_view bytes) {
      std::lock_guard lock(*out_mu);
      if (*out) {
        *out << utf8::to_valid_lossy(bytes);
        out->flush();
      }
    };
    cb.on_exit = [out, out_mu](const proc::Exit& e) {
      std::lock_guard lock(*out_mu);
      if (*out) {
        *out << termination_line(e);
        out->flush();
      }
    };
    auto child = proc::Child::spawn(std::move(launch), std::move(cb));
    if (!child) {
      log("[Backend] sidecar spawn failed: " + child.error().message);
      std::lock_guard lock(*out_mu);
      if (*out) *out << "[backend spawn error] " << child.error().message << "\n";
      status("failed", "Backend could not start.");
      return;
    }
    std::shared_ptr<proc::Child> running(std::move(*child));
    bool stop_now = false;
    {
      std::lock_guard lock(mu_);
      child_ = running;
      stop_now = stopping_.load();
    }
    if (stop_now) {
      // stop() came while the service was being started: it never runs on.
      running->stop(std::chrono::seconds(3));
      return;
    }
    (void)proc::write_pid_file(pid_file, running->pid());
    log("[Backend] sidecar spawned (attempt " + std::to_string(i + 1) + ")");
    status("starting", "Starting services\u2026");
    running->wait();
    log("[Backend] sidecar exited");
    fs::remove(pid_file, ec);
    if (stopping()) return;
    if (i + 1 >= opt_.max_starts) {
      log("[Backend] giving up after " + std::to_string(opt_.max_starts) + " restarts");
      status("failed", "The backend keeps stopping.");
      return;
    }
    {
      // The pause ends at once when stop() comes.
      std::unique_lock lock(mu_);
      if (wake_cv_.wait_for(lock, opt_.restart_pause, [&] { return stopping(); })) return;
    }
    status("starting", "Restarting backend\u2026");
  }
}

}  // namespace zembra::main
