#pragma once
// A reader of the bridge's event stream (GET /events?bridge=<token>): every event with the time it
// arrived, read on a thread of its own until the reader goes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace zembra::test {

class EventStream {
 public:
  using Clock = std::chrono::steady_clock;
  struct Event {
    std::string name;
    nlohmann::json data;  // discarded when the data line is not JSON
    Clock::time_point at;
  };

  // `base` is "http://127.0.0.1:<port>", as Program::ui() gives it.
  EventStream(const std::string& base, const std::string& token);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // True once the bridge has taken the stream on (every event sent from then on reaches this reader);
  // waits up to `limit` for that.
  bool wait_connected(std::chrono::milliseconds limit);
  // The first event that matches, waiting up to `limit` for it.
  std::optional<Event> wait_for(const std::function<bool(const Event&)>& pred, std::chrono::milliseconds limit);
  std::vector<Event> events();

 private:
  platform::http::CancelToken cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  bool connected_ = false;
  std::thread thread_;
};

}  // namespace zembra::test
