/*
 * Turns event text into JSON values, records events for later queries, or passes them to a
 * borrowed sink until that sink is withdrawn. Both send calls of the recording sink meet in
 * record(), which appends under mu_ and then wakes wait_for(); the queries take the same lock and
 * return copies. The guarded sink holds its own lock through each forwarded call, so close()
 * cannot return while one is still running in the target.
 */
#include "platform/events.h"

namespace zembra::platform {

void EventSink::emit_text(std::string_view event, std::string_view json_text, bool to_all) {
  // With exceptions turned off by the last argument, bad text yields a discarded value, which has
  // to be tested before it is passed on.
  nlohmann::json payload = nlohmann::json::parse(json_text, nullptr, false);
  if (payload.is_discarded()) return;
  if (to_all) emit_all(event, payload);
  else emit(event, payload);
}

void RecordingEventSink::emit(std::string_view event, const nlohmann::json& payload) {
  record(event, payload, false);
}

void RecordingEventSink::emit_all(std::string_view event, const nlohmann::json& payload) {
  record(event, payload, true);
}

void RecordingEventSink::record(std::string_view event, const nlohmann::json& payload, bool to_all) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(Event{std::string(event), payload, to_all});
  }
  cv_.notify_all();
}

std::vector<RecordingEventSink::Event> RecordingEventSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> RecordingEventSink::payloads(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e.payload);
  return out;
}

std::size_t RecordingEventSink::count(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

void RecordingEventSink::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<RecordingEventSink::Event> RecordingEventSink::wait_for(std::string_view name,
                                                                       std::chrono::milliseconds timeout,
                                                                       std::size_t n) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  // The predicate recounts from the first event on each wake-up, so clear() also sets the count
  // back. With n = 2 and events a, b, a, a wait for a returns the third entry.
  cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& e : events_) {
      if (e.name == name && ++seen == n) {
        found = e;
        return true;
      }
    }
    return false;
  });
  return found;
}

void GuardedSink::close() {
  std::lock_guard lock(mu_);
  target_ = nullptr;
}

void GuardedSink::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  if (target_ != nullptr) target_->emit(event, payload);
}

void GuardedSink::emit_all(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  if (target_ != nullptr) target_->emit_all(event, payload);
}

void GuardedSink::emit_text(std::string_view event, std::string_view json_text, bool to_all) {
  std::lock_guard lock(mu_);
  if (target_ != nullptr) target_->emit_text(event, json_text, to_all);
}

}  // namespace zembra::platform
