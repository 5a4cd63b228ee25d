#pragma once
// What the model runtime's background tasks and commands need of the running application: the "main"
// window for events, the settings store, the llama-server check, a way to start detached tasks, and the
// clock. The application fills it once at setup; tests fill it with recorders and a manual clock.
#include <functional>

#include "llm/settings.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace zembra::llm {

struct AppHandle {
  // The window "main", looked up afresh on every use; nullptr when it does not exist (events are skipped).
  std::function<platform::EventSink*()> main_window;
  // The configuration store once it is registered, else nullptr (callers then use built-in defaults).
  std::function<const SettingsReader*()> settings;
  // llm::model_manager::ensure_llama_server: checks llama-server and (re)starts it; blocks until done.
  std::function<void()> ensure_llama_server;
  // Starts a task that nobody waits for (default: a thread of platform::background(), joined only at the
  // program's end; nothing starts once the end has begun).
  std::function<void(std::function<void()>)> spawn_detached;
  platform::Clock* clock = nullptr;  // nullptr: the real clock

  platform::EventSink* window() const { return main_window ? main_window() : nullptr; }
  const SettingsReader* settings_reader() const { return settings ? settings() : nullptr; }
  platform::Clock& time() const { return clock ? *clock : platform::real_clock(); }
  void spawn(std::function<void()> task) const;
};

}  // namespace zembra::llm
