#include "preempt/preempt.h"

#include <mutex>
#include <utility>

#include "platform/log.h"

namespace zembra::preempt {
namespace {

std::mutex& slot_mutex() {
  static std::mutex mu;
  return mu;
}
BackgroundJob& slot() {
  static BackgroundJob job;
  return job;
}

// Swaps the slot under its mutex; the abort and the log line happen outside it.
void stop(BackgroundJob old) {
  if (old && !old->finished()) {
    old->abort();
    log::info("preempt", "[memory] background job preempted by a new query");
  }
}

}  // namespace

void preempt_background() {
  BackgroundJob old;
  {
    std::lock_guard lock(slot_mutex());
    old = std::exchange(slot(), nullptr);
  }
  stop(std::move(old));
}

void register_background(BackgroundJob job) {
  BackgroundJob old;
  {
    std::lock_guard lock(slot_mutex());
    old = std::exchange(slot(), std::move(job));
  }
  stop(std::move(old));
}

}  // namespace zembra::preempt
