#include "llm/app_handle.h"

#include <thread>

namespace zembra::llm {

void AppHandle::spawn(std::function<void()> task) const {
  if (spawn_detached) return spawn_detached(std::move(task));
  std::thread(std::move(task)).detach();
}

}  // namespace zembra::llm
