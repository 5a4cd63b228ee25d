/*
 * Launches llama-server for the active chat model and records what is running, so that a new
 * launch happens only when the model, the context size or the server's health calls for it.
 * ensure_llama_server holds the record's lock over the whole check and launch. Within it,
 * start_llama_server finds the model file through Ollama, stops the earlier server, spawns the new
 * one and polls its health. The child handle has its own mutex, taken after the record's lock on
 * this path. The calls block for as long as this takes, and the window follows by `model-loading`,
 * `model-ready` and `system-error` events.
 */
#include "llm/llama_server.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "config/endpoints.h"
#include "llm/active_model.h"
#include "llm/context_size.h"
#include "llm/llama_api.h"
#include "llm/ollama_api.h"
#include "llm/settings.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zembra::llm::watchdog {

std::vector<std::string> build_llama_server_args(const std::string& gguf_path, const HardwareProfile& profile,
                                                 std::uint16_t port, std::uint32_t ctx_size) {
  std::vector<std::string> args = {"--model",    gguf_path,
                                   "--port",     std::to_string(port),
                                   "--host",     std::string(model_manager::kLlamaServerListenHost),
                                   "--ctx-size", std::to_string(ctx_size),
                                   "--embedding"};
  // Tier None adds no layer option at all. A High profile with flash attention ends in
  // "--n-gpu-layers 99 --flash-attn on"; on Mid the flash attention field is not looked at.
  if (profile.gpu_tier == GpuTier::Mid) {
    args.insert(args.end(), {"--n-gpu-layers", "20"});
  } else if (profile.gpu_tier == GpuTier::High) {
    args.insert(args.end(), {"--n-gpu-layers", "99"});
    // This llama-server takes the mode as a value; a bare flag would swallow the next argument.
    if (profile.flash_attention) args.insert(args.end(), {"--flash-attn", "on"});
  }
  return args;
}

}  // namespace zembra::llm::watchdog

namespace zembra::llm::model_manager {

namespace {

constexpr std::string_view kLog = "llm::model_manager";

// Null until server_record() is first called. It lets existing_server_record() look without
// creating the record.
std::atomic<ServerRecord*> g_record{nullptr};

// The llama-server this process started last. Replaced only by a launch, under the record's lock.
std::mutex g_child_mu;
// Null before the first launch and again once stop_started_llama_server has taken it out.
std::unique_ptr<platform::process::Child> g_child;

// The argument list as a bracketed list of quoted, escaped texts: ["--model", "/m.gguf"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    // Works byte by byte, so UTF-8 text passes unchanged. The result is for the log only; the
    // process gets the unescaped arguments.
    for (char c : items[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          out += c;
      }
    }
    out += '"';
  }
  return out + "]";
}

// Unset and not valid UTF-8 both give nullopt. A variable that is set but empty gives "", which
// callers have to check for themselves.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !utf8::is_valid(v)) return std::nullopt;
  return std::string(v);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  return fs::exists(fs::path(path), ec);
}

// The first "FROM " line of a modelfile that names an existing path.
std::optional<std::string> from_line_path(std::string_view modelfile) {
  std::size_t pos = 0;
  // The last line needs no newline: `end` becomes the size and `pos` one more, which ends the
  // loop. For "A\nFROM /m" (9 bytes) `pos` goes 0, 2, 10.
  while (pos <= modelfile.size()) {
    std::size_t end = modelfile.find('\n', pos);
    if (end == std::string_view::npos) end = modelfile.size();
    std::string_view line = modelfile.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("FROM ")) {
      const std::string_view path = utf8::trim(line.substr(5));
      // A FROM line that names something other than an existing path is passed over and the search
      // goes on.
      if (!path.empty() && path_exists(std::string(path))) return std::string(path);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// The fallback when /api/show gives no usable path: looks up the model's digest in the tag list
// and builds the blob's file name from it.
std::optional<std::string> resolve_from_tags(std::string_view model, const LaunchTimings& timings) {
  auto reply = ollama_api::tags(config::ollama_host(), timings.tags_timeout);
  if (!reply || !reply->ok()) return std::nullopt;
  const auto models = ollama_api::parse_models(reply->body);
  if (!models) return std::nullopt;
  const ollama_api::ModelEntry* entry = ollama_api::find_model(*models, model);
  if (entry == nullptr || !entry->digest) return std::nullopt;
  // The model store lives under the user's home folder.
  const auto home = env_text("HOME");
  if (!home || home->empty()) return std::nullopt;
  const fs::path candidate =
      fs::path(*home) / ".ollama" / "models" / "blobs" / ollama_api::blob_file_name(*entry->digest);
  const std::string text = utf8::to_valid_lossy(candidate.string());
  std::error_code ec;
  // The path was put together here and not reported by Ollama, so it has to be checked before use.
  if (fs::exists(candidate, ec)) {
    log::info(kLog, "[GGUF] Found via /api/tags fallback: {}", text);
    return text;
  }
  log::warn(kLog, "[GGUF] Blob not at expected path: {}", text);
  return std::nullopt;
}

// The PID of the server we started last, for the next run when this one ends without stopping it.
fs::path pid_file() { return platform::paths::runtime_dir() / "llama-server.pid"; }

// Asks the configured URL, not the port in LaunchOptions. The two must name the same server, or a
// launch is never seen as healthy.
bool is_healthy(const LaunchTimings& timings) {
  return llama_api::is_healthy(config::llama_server_url(), timings.health_timeout);
}

}  // namespace

ServerRecord& server_record() {
  // Created once; never destroyed, so detached tasks may still use it while the process ends.
  static ServerRecord* record = [] {
    auto* r = new ServerRecord();
    // The release store pairs with the acquire load in existing_server_record(), so a thread that
    // sees the pointer also sees the finished record.
    g_record.store(r, std::memory_order_release);
    return r;
  }();
  return *record;
}

ServerRecord* existing_server_record() { return g_record.load(std::memory_order_acquire); }

// Can block for a long time, because ensure_llama_server holds this lock during a whole launch.
// Gives nullopt when no successful launch is on record.
std::optional<std::uint32_t> running_ctx_size() {
  ServerRecord* record = existing_server_record();
  if (record == nullptr) return std::nullopt;
  std::lock_guard guard(record->lock);
  if (!record->running) return std::nullopt;
  return record->running->ctx_size;
}

// Returns the raw stored text; parse_ctx_size turns it, or its absence, into a number.
std::optional<std::string> stored_ctx_setting(const AppHandle& app) {
  const SettingsReader* reader = app.settings_reader();
  if (reader == nullptr) return std::nullopt;
  return read_setting(*reader, "llama_ctx_size");
}

// An attempt succeeds only if the whole chain does: a good reply, a modelfile in it and a FROM
// line with an existing path. Any broken link costs one attempt, and after the last one the tag
// list is tried.
std::optional<std::string> resolve_gguf_path(std::string_view model, const LaunchTimings& timings,
                                             platform::Clock& clock) {
  for (int attempt = 1; attempt <= timings.show_attempts; ++attempt) {
    auto reply = ollama_api::show(config::ollama_host(), model, timings.show_timeout);
    if (reply && reply->ok()) {
      if (auto modelfile = ollama_api::parse_modelfile(reply->body)) {
        if (auto path = from_line_path(*modelfile)) return path;
      }
    }
    // No pause follows the last attempt: three attempts make two pauses.
    if (attempt < timings.show_attempts) {
      log::debug(kLog, "[GGUF] /api/show attempt {}/{} failed — retrying in 3 s", attempt,
                 timings.show_attempts);
      clock.sleep_for(timings.show_retry_pause);
    }
  }
  log::warn(kLog, "[GGUF] /api/show failed {}× — falling back to /api/tags blob path", timings.show_attempts);
  return resolve_from_tags(model, timings);
}

// The result tells whether more events may follow: false after the exit, true otherwise. Error
// events are dropped without a log line.
bool forward_llama_server_output(const watchdog::OutputEvent& event) {
  using Kind = watchdog::OutputEvent::Kind;
  switch (event.kind) {
    case Kind::Line:
      log::debug(kLog, "[llama-server] {}", utf8::to_valid_lossy(event.bytes));
      return true;
    case Kind::Error:
      return true;
    case Kind::Terminated:
      log::info(kLog, "[llama-server] exited (code {})", platform::process::exit_status_text(event.exit_code));
      return false;
  }
  return false;
}

fs::path strip_verbatim_prefix(const fs::path& path) {
  const std::string& text = path.native();
  // The size check makes index 5 valid. "\\?\C:\app" has its colon there and becomes "C:\app"; a
  // "\\?\UNC\..." path has another character there and is left as it is.
  if (text.size() >= 6 && text.starts_with("\\\\?\\") && text[5] == ':') return fs::path(text.substr(4));
  return path;
}

// The order of preference is the development folder's "bin", then `bin_dir`, then `cwd`. The
// result is empty when both arguments are, and the launch then runs without a directory of its
// own.
fs::path sidecar_directory(const fs::path& cwd, const fs::path& bin_dir) {
  if (!cwd.empty() && cwd.filename() == kDevelopmentFolder) return cwd / "bin";
  if (!bin_dir.empty()) return bin_dir;
  return cwd;
}

bool stop_started_llama_server() {
  std::unique_ptr<platform::process::Child> child;
  {
    std::lock_guard guard(g_child_mu);
    // Taking the handle out under the lock makes sure that only one caller stops the process, and
    // the wait below does not hold up others that need the mutex.
    child = std::move(g_child);
  }
  // False means that there was nothing to stop or the signal could not be sent. In both cases
  // there is no wait, and the handle is gone.
  if (!child || !child->signal(SIGKILL)) return false;
  child->wait();
  return true;
}

// Runs with the record's lock held by ensure_llama_server and returns true only once the new
// server has answered a health check.
bool start_llama_server(const AppHandle& app, const std::string& model, std::uint32_t ctx_size,
                        const LaunchOptions& options) {
  const LaunchTimings& t = options.timings;
  log::info(kLog, "[WATCHDOG] Preparing llama-server with model {}…", model);
  platform::emit_to(app.window(), "model-loading", {{"model", model}});

  // Resolved before anything is stopped, so a model that cannot be found does not cost the user
  // the server that is running.
  const auto gguf = resolve_gguf_path(model, t, app.time());
  if (!gguf) {
    log::error(kLog,
               "[WATCHDOG] Cannot resolve GGUF path for '{}' — llama-server not started. Ensure the model is "
               "downloaded via Ollama first.",
               model);
    return false;
  }
  log::info(kLog, "[WATCHDOG] Resolved GGUF: {}", *gguf);

  // Only a server that this program started is stopped, never another program's: the one this process
  // started, and one an earlier run left behind (recorded PID, checked against our executable).
  stop_started_llama_server();
  // Looked up once: it names the server to stop and the one to start (a failed look-up is reported below).
  const auto exe = watchdog::platform_sidecars(options.bin_dir).resolve(watchdog::kLlamaServerSidecar);
  if (exe) platform::process::stop_stale_from_pid_file(pid_file(), *exe);
  // Applies to each launch, also when nothing was stopped.
  app.time().sleep_for(t.pause_after_stop);

  const auto profile = watchdog::detect_hardware_profile();
  const auto args = watchdog::build_llama_server_args(*gguf, profile, options.port, ctx_size);
  log::info(kLog, "[WATCHDOG] llama-server args: {}", debug_list(args));

  if (!exe) {
    log::error(kLog, "[WATCHDOG] llama-server sidecar not in bundle: {}", exe.error().message);
    platform::emit_to(
        app.window(), "system-error",
        {{"kind", "OLLAMA_BOOT_FAIL"},
         {"reason", fmt::format("llama-server binary missing from installation: {}", exe.error().message)}});
    return false;
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const fs::path bin_dir = options.bin_dir.empty() ? platform::paths::bin_dir() : options.bin_dir;
  // If the current directory cannot be read, an empty path is passed and the choice falls to
  // `bin_dir`.
  const fs::path dir = strip_verbatim_prefix(sidecar_directory(ec ? fs::path() : cwd, bin_dir));
  const std::string dir_text = utf8::to_valid_lossy(dir.string());
  // The sidecar's directory comes first, so its programs are found before others of the same name:
  // "/app/bin" and "/usr/bin" give "/app/bin:/usr/bin".
  const std::string path_var = dir_text + ":" + env_text("PATH").value_or("");
  log::info(kLog, "[WATCHDOG] llama-server spawning with current_dir={} and PATH enriched...", dir_text);

  platform::process::Launch launch{.program = *exe, .args = args, .env = {{"PATH", path_var}}};
  // The working directory is set only if it exists; otherwise `launch.cwd` keeps its default.
  if (fs::is_directory(dir, ec)) {
    launch.cwd = dir;
  } else {
    log::warn(kLog,
              "[WATCHDOG] sidecar dir {} does not exist — spawning without a working-directory override",
              dir_text);
  }

  using Kind = watchdog::OutputEvent::Kind;
  // The callbacks capture nothing, since they go on being called long after this function has
  // returned.
  platform::process::Callbacks callbacks;
  callbacks.on_output = [](platform::process::Stream, std::string_view bytes) {
    forward_llama_server_output({Kind::Line, std::string(bytes), {}});
  };
  callbacks.on_exit = [](const platform::process::Exit& exit) {
    forward_llama_server_output({Kind::Terminated, {}, exit.code});
  };
  auto child = platform::process::Child::spawn(std::move(launch), std::move(callbacks));
  if (!child) {
    log::error(kLog, "[WATCHDOG] llama-server spawn failed: {}", child.error().message);
    return false;
  }
  {
    // Kept only to stop it later; the process runs on its own, its output forwarded by its reader thread.
    std::lock_guard guard(g_child_mu);
    (void)platform::process::write_pid_file(pid_file(), (*child)->pid());
    // Comes after the PID file is written, because the move empties `child`. A PID file that
    // cannot be written does not stop the launch.
    g_child = std::move(*child);
  }

  // Each round pauses before it checks, so even a fast start takes one pause. A program that is
  // shutting down ends the polling early, and the launch then counts as failed.
  for (int attempt = 1; attempt <= t.health_attempts && !platform::stopping(); ++attempt) {
    app.time().sleep_for(t.health_pause);
    if (is_healthy(t)) {
      log::info(kLog, "[WATCHDOG] llama-server healthy (attempt {}/{})", attempt, t.health_attempts);
      platform::emit_to(app.window(), "model-ready", {{"model", model}});
      log::info(kLog, "[WATCHDOG] llama-server ready — model {} loaded", model);
      // Handed to app.spawn and not called here, so it does not run as part of the health polling.
      if (options.warm_up) app.spawn(options.warm_up);
      return true;
    }
    log::debug(kLog, "[WATCHDOG] llama-server not yet healthy (attempt {}/{})…", attempt, t.health_attempts);
  }
  log::error(kLog, "[WATCHDOG] llama-server did not become healthy within {} s",
             std::chrono::duration_cast<std::chrono::seconds>(t.health_pause * t.health_attempts).count());
  // The process is not stopped here. Its handle stays in g_child, and the next launch that gets
  // past the model look-up stops it.
  return false;
}

void ensure_llama_server(const AppHandle& app) { ensure_llama_server(app, LaunchOptions{}); }

void ensure_llama_server(const AppHandle& app, const LaunchOptions& options) {
  ServerRecord& record = server_record();
  // Held until the end, so launches cannot overlap. A second caller waits, then normally finds the
  // server already running and only emits `model-ready`.
  std::lock_guard guard(record.lock);

  // Model and context size are read under the lock, so a caller that had to wait works with the
  // settings as they are now.
  const std::string model = active_chat_model_for_app(app.settings_reader());
  const std::uint32_t ctx_size = parse_ctx_size(stored_ctx_setting(app), total_ram_mb());

  // The health check stands last because it costs a request, made only when the record matches.
  // The same model with its context changed from 4096 to 8192 restarts the server.
  if (record.running && record.running->model == model && record.running->ctx_size == ctx_size &&
      is_healthy(options.timings)) {
    log::info(kLog, "[WATCHDOG] llama-server already serving {} (ctx {}) — not restarting", model, ctx_size);
    platform::emit_to(app.window(), "model-ready", {{"model", model}});
    return;
  }

  // Cleared before the launch and set again only on success. A failed launch thus leaves no
  // record, and the next call tries again.
  record.running.reset();
  if (start_llama_server(app, model, ctx_size, options)) record.running = RunningServer{model, ctx_size};
}

}  // namespace zembra::llm::model_manager
