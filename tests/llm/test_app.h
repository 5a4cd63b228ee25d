#pragma once
// An application handle for the runtime's tests: a fixed window (or none) and a clock (or the real one).
#include "llm/app_handle.h"

namespace zembra::test {

inline llm::AppHandle test_app(platform::EventSink* window = nullptr, platform::Clock* clock = nullptr) {
  llm::AppHandle app;
  app.main_window = [window] { return window; };
  app.clock = clock;
  return app;
}

}  // namespace zembra::test
