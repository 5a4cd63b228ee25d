// zembra-desktop: process entry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pthread.h>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/entry.h"
#include "app/setup.h"
#include "app/main_window.h"
#include "platform/crash.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "ui_host/app_config.h"
#include "ui_host/application.h"

namespace {

namespace ui = zembra::ui_host;
using nlohmann::json;

constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;
constexpr int kExitContextFailed = 101;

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

// The application handle becomes the event sink once the event loop runs; until then events are dropped.
class HandleSink final : public zembra::platform::EventSink {
 public:
  void attach(zembra::platform::EventSink* target) { target_.store(target); }
  void emit(std::string_view event, const json& payload) override {
    if (auto* t = target_.load()) t->emit(event, payload);
  }
  void emit_all(std::string_view event, const json& payload) override {
    if (auto* t = target_.load()) t->emit_all(event, payload);
  }

 private:
  std::atomic<zembra::platform::EventSink*> target_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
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
  zembra::main::SetupResult running;

  ui::Builder builder;
  builder.single_instance(zembra::main::focus_main_window)
      .plugin(ui::Plugin::Shell)
      .plugin(ui::Plugin::Dialog)
      .plugin(ui::Plugin::Fs)
      .plugin(ui::Plugin::Notification)
      .plugin(ui::Plugin::Updater)
      .setup([&](ui::AppHandle& app) -> zembra::Result<void> {
        sink.attach(&app);
        zembra::main::SetupHost host;
        host.events = &app;
        host.state = &state;
        host.ui_origin = app.ui_origin();
        host.nudge_window = [&app] {
          // Headless runs have no window to nudge.
          if (app.get_window(zembra::main::kMainWindowLabel))
            std::thread([&app] { zembra::main::nudge_main_window(app); }).detach();
        };
        auto r = zembra::main::setup_app(host);
        if (!r) return std::unexpected(r.error());
        running = *r;
        return {};
      })
      .on_window_event([](ui::Window& window, ui::WindowEvent event) {
        // Stops the sidecars among the processes this one started, then ends the process with 0.
        zembra::main::on_window_event(window, event, zembra::main::CloseActions{});
      })
      .invoke_handler([&dispatcher](std::string command, json args,
                                    std::function<void(zembra::Result<json>)> reply) {
        dispatcher.invoke(std::move(command), std::move(args), std::move(reply));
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
  // The event loop has ended: stop the sidecars this process started.
  zembra::main::stop_sidecars(running);
  if (!ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().message.c_str());
    return 1;
  }
  return *ran;
}
