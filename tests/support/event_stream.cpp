/*
 * A worker thread keeps one streaming request open and cuts its bytes into events, which it
 * appends to a list. The list and the connected flag are shared with the test's threads under one
 * mutex, and a condition variable wakes waiting callers when either changes. Destruction cancels
 * the request, then joins the thread.
 */
#include "support/event_stream.h"

namespace zembra::test {

namespace http = platform::http;

EventStream::EventStream(const std::string& base, const std::string& token) {
  thread_ = std::thread([this, url = base + "/events?bridge=" + token] {
    http::Request req;
    req.url = url;
    std::string buffer;
    // One event per frame: "event: <name>" and "data: <json>" lines, a blank line after each frame.
    http::send_streaming(
        req,
        [this](const http::Response& r) {
          // On another status connected_ stays false, so wait_connected gives up only at its
          // limit.
          if (r.status != 200) return false;
          // The bridge registers the reader before it answers, so from here on no event is missed.
          std::lock_guard lock(mu_);
          connected_ = true;
          cv_.notify_all();
          return true;
        },
        [this, &buffer](std::string_view chunk) {
          // A chunk may end inside a frame; the rest waits here. "event: a\nda" followed by "ta:
          // 1\n\n" gives one event.
          buffer.append(chunk);
          for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
            const std::string frame = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            Event e;
            for (std::size_t pos = 0; pos < frame.size();) {
              auto nl = frame.find('\n', pos);
              std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
              if (line.starts_with("event: ")) e.name = line.substr(7);
              if (line.starts_with("data: ")) e.data = nlohmann::json::parse(line.substr(6), nullptr, false);
              pos = nl == std::string::npos ? frame.size() : nl + 1;
            }
            if (e.name.empty()) continue;
            e.at = Clock::now();
            std::lock_guard lock(mu_);
            events_.push_back(std::move(e));
            cv_.notify_all();
          }
          return true;
        },
        &cancel_);
  });
}

EventStream::~EventStream() {
  // The cancel must come first, since the join waits for the stream to end.
  cancel_.cancel();
  thread_.join();
}

bool EventStream::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return connected_; });
}

std::optional<EventStream::Event> EventStream::wait_for(const std::function<bool(const Event&)>& pred,
                                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  // Events already received are searched before any waiting. `pred` runs with mu_ held, so it must
  // not call back into this object.
  cv_.wait_for(lock, limit, [&] {
    for (const auto& e : events_)
      if (pred(e)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<EventStream::Event> EventStream::events() {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace zembra::test
