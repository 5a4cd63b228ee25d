#pragma once
// Events to the UI. emit() addresses the window "main"; emit_all() goes to every window. Event names
// are kebab-case; payloads are JSON. The app's bridge implements EventSink; tests use RecordingEventSink.
// Emitting never fails visibly: a sink that cannot deliver drops the event.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zembra::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  virtual void emit_all(std::string_view event, const nlohmann::json& payload) = 0;
  // The payload as JSON text already written, its key order kept (a record's JSON form). The bridge sends
  // the text as it stands; sinks that keep JSON values parse it (text that is not JSON is dropped).
  virtual void emit_text(std::string_view event, std::string_view json_text, bool to_all);
};

// emit() on `sink` when there is one (no window: nothing is sent); a send that throws is dropped, so an
// event never fails the work that sends it.
inline void emit_to(EventSink* sink, std::string_view event, const nlohmann::json& payload) {
  if (sink == nullptr) return;
  try {
    sink->emit(event, payload);
  } catch (...) {
  }
}

// A sink for work that may outlive whoever lent it the sink (a job left running after its command
// answered): events reach `target` until close(), which waits for an event being sent and drops every
// later one. Held through a shared_ptr by that work, so the guard itself outlives it. Thread-safe.
class GuardedSink : public EventSink {
 public:
  explicit GuardedSink(EventSink* target) : target_(target) {}
  void close();
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_text(std::string_view event, std::string_view json_text, bool to_all) override;

 private:
  std::mutex mu_;
  EventSink* target_;
};

// Keeps every event in order. Thread-safe.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
    bool to_all = false;  // true when sent with emit_all
  };

  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;

  std::vector<Event> events() const;
  std::vector<nlohmann::json> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void clear();

  // Waits until at least `n` events named `name` were recorded (counting those already there);
  // returns the n-th one, or nullopt after `timeout`.
  std::optional<Event> wait_for(std::string_view name, std::chrono::milliseconds timeout, std::size_t n = 1);

 private:
  void record(std::string_view event, const nlohmann::json& payload, bool to_all);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace zembra::platform
