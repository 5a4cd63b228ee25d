#include "llm/app_handle.h"

#include "platform/background.h"

namespace zembra::llm {

void AppHandle::spawn(std::function<void()> task) const {
  if (spawn_detached) return spawn_detached(std::move(task));
  // A thread joined at the program's end; once the end has begun nothing new starts.
  (void)platform::background().spawn("model task", std::move(task));
}

}  // namespace zembra::llm
