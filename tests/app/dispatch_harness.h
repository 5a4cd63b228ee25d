#pragma once
// Drives a Dispatcher headless: a command name and a payload in, the settled reply out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "platform/events.h"
#include "platform/state.h"

namespace zembra::test {

// The settled reply of one call: the success JSON text, or "ERR:" and the failure text.
inline std::string settled(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message; }

class DispatchHarness {
 public:
  DispatchHarness() : dispatcher_(main::Context{state, events, platform::shared_runtime()}) {}

  main::Dispatcher& d() { return dispatcher_; }

  // Calls through the handler and waits (at most 10 s) for the one reply. `handled` reports what the
  // handler returned; "NOT HANDLED" is the result when nothing was replied for an unknown name.
  std::string call(const std::string& name, main::Payload payload, bool* handled = nullptr) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    bool h = dispatcher_.handle(name, std::move(payload),
                                [promise](Result<std::string> r) { promise->set_value(settled(r)); });
    if (handled) *handled = h;
    if (!h) return "NOT HANDLED";
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "UNSETTLED";
    return future.get();
  }

  std::string call(const std::string& name, const char* json_payload) {
    return call(name, main::Payload(nlohmann::json::parse(json_payload)));
  }

  platform::StateRegistry state;
  platform::RecordingEventSink events;

 private:
  main::Dispatcher dispatcher_;
};

}  // namespace zembra::test
