// zembra-desktop: process entry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <shared_mutex>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/setup.h"
#include "app/main_window.h"
#include "app/open_rule.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/heap.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "system_commands/update.h"
#include "ui_host/app_config.h"
#include "ui_host/application.h"

namespace {

namespace ui = zembra::ui_host;
using nlohmann::json;

std::mutex restart_mu;

constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
constexpr int kExitContextFailed = 101;
// How long a call that arrives during start-up waits for setup (opening the database, its migrations).
constexpr std::chrono::seconds kSetupWaitLimit{60};
// How long the end waits for background work to finish before it ends the process regardless.
constexpr std::chrono::seconds kEndLimit{8};

// Builds the generated application context on a thread with an 8 MiB stack and waits for it.
std::optional<zembra::Result<zembra::app_config::Context>> build_context_on_big_stack() {
  std::optional<zembra::Result<zembra::app_config::Context>> out;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* slot = static_cast<std::optional<zembra::Result<zembra::app_config::Context>>*>(p);
    slot->emplace(zembra::app_config::generated_context());
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  return out;
}

// The application handle becomes the event sink once the event loop runs; until then, and from the
// moment the end begins, events are dropped. An emit in progress finishes before detach() returns.
class HandleSink final : public zembra::platform::EventSink {
 public:
  void attach(zembra::platform::EventSink* target) {
    std::unique_lock lock(mu_);
    target_ = target;
  }
  void emit(std::string_view event, const json& payload) override {
    std::shared_lock lock(mu_);
    if (target_) target_->emit(event, payload);
  }
  void emit_all(std::string_view event, const json& payload) override {
    std::shared_lock lock(mu_);
    if (target_) target_->emit_all(event, payload);
  }
  void emit_text(std::string_view event, std::string_view json_text, bool to_all) override {
    std::shared_lock lock(mu_);
    if (target_) target_->emit_text(event, json_text, to_all);
  }

 private:
  std::shared_mutex mu_;
  zembra::platform::EventSink* target_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  zembra::platform::tune_heap();  // first, before any thread or large block
  // Before anything of the program's folder is used: an update that a kill interrupted is finished or
  // undone, so that one whole version runs.
  auto repaired = zembra::system_commands::finish_interrupted_update(zembra::platform::paths::exe_dir());
  bool headless = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("zembra-desktop %s\n", ZEMBRA_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  }
  zembra::main::set_ort_dylib_path(zembra::platform::paths::exe_dir());
  zembra::log::Guard log_guard = zembra::main::init_logging();
  zembra::crash::install_panic_hook(ZEMBRA_VERSION);
  if (!repaired)
    zembra::log::error("app", "[UPDATE] An interrupted update could not be repaired: {}", repaired.error().message);
  else if (*repaired)
    zembra::log::warn("app", "[UPDATE] At start: {}.", **repaired);

  int port = 0;
  if (const char* p = std::getenv("ZEMBRA_UI_PORT"); p != nullptr && *p != '\0') {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    if (*end != '\0' || v < 1 || v > 65535) {
      std::fprintf(stderr, "ZEMBRA_UI_PORT must be a port number (1-65535)\n");
      return 2;
    }
    port = static_cast<int>(v);
  }

  // Managed state and the command dispatcher: every command finds its state once setup has run.
  zembra::platform::StateRegistry state;
  HandleSink sink;
  zembra::main::Dispatcher dispatcher({state, sink, zembra::platform::shared_runtime()});
  zembra::main::register_all_commands(dispatcher);
  // The bridge opens before setup has run: calls wait for setup's synchronous part (bounded).
  dispatcher.hold_calls(kSetupWaitLimit);
  zembra::main::SetupResult running;
  bool orderly = true;
  // Set by an installed update: the program that runs in place of this one once the end is done.
  std::optional<std::filesystem::path> restart_into;

  ui::Builder builder;
  builder.single_instance(zembra::main::focus_main_window)
      .plugin(ui::Plugin::Shell)
      .plugin(ui::Plugin::Dialog)
      .plugin(ui::Plugin::Fs)
      .plugin(ui::Plugin::Notification)
      .plugin(ui::Plugin::Updater)
      .admit_local_files([&state](const std::string& target) { return zembra::main::admit_local_open_target(state, target); })
      .setup([&](ui::AppHandle& app) -> zembra::Result<void> {
        sink.attach(&app);
        zembra::main::SetupHost host;
        host.events = &sink;
        host.state = &state;
        host.ui_origin = app.ui_origin();
        host.exit_app = [&app](int code) { app.exit(code); };
        host.restart_app = [&app, &restart_into](const std::filesystem::path& program) {
          {
            std::lock_guard lock(restart_mu);
            restart_into = program;
          }
          app.exit(0);
        };
        host.reopen_log = [&log_guard] {
          log_guard = zembra::log::Guard{};
          log_guard = zembra::main::init_logging();
        };
        if (app.get_window(zembra::main::kMainWindowLabel))
          host.open_file_dialog = [&app](const nlohmann::json& options) -> zembra::Result<nlohmann::json> {
            auto window = app.get_window(zembra::main::kMainWindowLabel);
            if (!window) return zembra::fail("window is closed");
            return window->dialog("open", options);
          };
        host.end_window = [&app] { zembra::main::end_window_before_wipe(app); };
        host.nudge_window = [&app] {
          // Headless runs have no window to nudge.
          if (app.get_window(zembra::main::kMainWindowLabel))
            zembra::platform::background().spawn("window nudge", [&app] {
              zembra::main::nudge_main_window(app, [](std::chrono::milliseconds d) {
                zembra::platform::real_clock().sleep_for(d);
              });
            });
        };
        auto r = zembra::main::setup_app(host);
        // Calls that arrived while setup ran go on now, whatever its outcome.
        dispatcher.release_calls();
        if (!r) return std::unexpected(r.error());
        running = *r;
        return {};
      })
      .on_exit([&] {
        // The event loop and the bridge have stopped; the window and the handle are still there.
        dispatcher.release_calls();
        orderly = zembra::main::end_background_work(running, kEndLimit);
        sink.attach(nullptr);
      })
      .on_window_event([](ui::Window& window, ui::WindowEvent event) {
        // Stops the sidecars among the processes this one started, then ends the process with 0.
        zembra::main::on_window_event(window, event, zembra::main::CloseActions{});
      })
      .invoke_handler([&dispatcher](std::string command, ui::CallPayload payload, ui::TextReply reply) {
        // The reply's text reaches the UI exactly as the command wrote it.
        zembra::main::Payload p = payload.bytes
                                      ? zembra::main::Payload(zembra::main::RawBytes{{payload.raw.begin(), payload.raw.end()}})
                                      : zembra::main::Payload(std::move(payload.json));
        dispatcher.invoke_text(std::move(command), std::move(p), std::move(reply));
      });

  auto context = build_context_on_big_stack();
  if (!context || !*context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 context ? (*context).error().message.c_str() : "no result");
    return kExitContextFailed;
  }

  char cwd_buf[4096];
  std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
  auto ran = builder.run(**context, ui::RunOptions{headless, port, args, cwd, nullptr});
  std::optional<std::filesystem::path> restart;
  {
    std::lock_guard lock(restart_mu);
    restart = restart_into;
  }
  if (restart) {
    // The end has run and the single-instance lock is released: the new program takes this process
    // over with the same arguments (and the same environment).
    zembra::log::flush(std::chrono::seconds(2));
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<std::string> exec_args{restart->string()};
    exec_args.insert(exec_args.end(), args.begin(), args.end());
    std::vector<char*> exec_argv;
    for (auto& a : exec_args) exec_argv.push_back(a.data());
    exec_argv.push_back(nullptr);
    zembra::platform::process::close_all_on_exec();  // the new program starts with none of our sockets
    ::execv(restart->c_str(), exec_argv.data());
    std::fprintf(stderr, "the updated program could not be started: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
  if (!orderly) {
    // Some work did not end in time: it may still use the state, the dispatcher and the runtime, so
    // nothing is torn down under it. The log is flushed and the process ends here.
    zembra::log::flush(std::chrono::seconds(2));
    std::fflush(stdout);
    std::_Exit(ran ? *ran : 1);
  }
  if (!ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().message.c_str());
    return 1;
  }
  return *ran;
}
