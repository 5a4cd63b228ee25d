#include "llm/llama_server.h"

#include <atomic>
#include <mutex>

#include "llm/settings.h"

namespace zembra::llm::model_manager {

namespace {

std::atomic<ServerRecord*> g_record{nullptr};

}  // namespace

ServerRecord& server_record() {
  // Created once; never destroyed, so detached tasks may still use it while the process ends.
  static ServerRecord* record = [] {
    auto* r = new ServerRecord();
    g_record.store(r, std::memory_order_release);
    return r;
  }();
  return *record;
}

ServerRecord* existing_server_record() { return g_record.load(std::memory_order_acquire); }

std::optional<std::uint32_t> running_ctx_size() {
  ServerRecord* record = existing_server_record();
  if (record == nullptr) return std::nullopt;
  std::lock_guard guard(record->lock);
  if (!record->running) return std::nullopt;
  return record->running->ctx_size;
}

std::optional<std::string> stored_ctx_setting(const AppHandle& app) {
  const SettingsReader* reader = app.settings_reader();
  if (reader == nullptr) return std::nullopt;
  return read_setting(*reader, "llama_ctx_size");
}

void ensure_llama_server(const AppHandle& app) { ensure_llama_server(app, LaunchTimings{}); }

void ensure_llama_server(const AppHandle& app, const LaunchTimings& timings) {
  ServerRecord& record = server_record();
  std::lock_guard guard(record.lock);
  (void)app;
  (void)timings;
}

}  // namespace zembra::llm::model_manager
