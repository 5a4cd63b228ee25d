/*
 * Records what the code under test asks of a window or the application, instead of doing it.
 * FakeApp hands out its RecordingWindow under the label "main", and window requests pass through
 * note(), which adds them to a locked list that tests read with calls(). Tests set has_window or
 * fail_requests beforehand to play a missing window or failing requests.
 */
#pragma once
// An application handle with one recording window, for the window and platform-command tests.
#include <mutex>
#include <string>
#include <vector>

#include "ui_host/window.h"

namespace zembra::test {

class RecordingWindow : public ui_host::Window {
 public:
  std::string label() const override { return "main"; }
  Result<void> set_focus() override { return note("set_focus"); }
  Result<void> unminimize() override { return note("unminimize"); }
  Result<void> minimize() override { return note("minimize"); }
  Result<void> maximize() override { return note("maximize"); }
  Result<void> toggle_maximize() override { return note("toggle_maximize"); }
  Result<void> show() override { return note("show"); }
  Result<void> hide() override { return note("hide"); }
  Result<void> close() override { return note("close"); }
  Result<void> start_move() override { return note("start_move"); }
  // The result of note() is dropped, so fail_requests does not affect queries or dialogs.
  Result<nlohmann::json> query(std::string_view what) override {
    (void)note("query " + std::string(what));
    if (what == "is_maximized") return nlohmann::json(false);
    return fail("");
  }
  Result<nlohmann::json> dialog(std::string_view kind, const nlohmann::json& options) override {
    (void)note("dialog " + std::string(kind) + " " + options.dump());
    return nlohmann::json("/home/user/picked.pdf");
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool fail_requests = false;

 private:
  // Records the call before deciding on failure, so refused requests show up in calls() too.
  Result<void> note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    if (fail_requests) return fail("window request failed");
    return {};
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeApp : public ui_host::AppHandle {
 public:
  std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
  // When false, get_window() returns null, but tests can still read the window member to see that
  // nothing was called.
  bool has_window = true;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  std::shared_ptr<ui_host::Window> get_window(std::string_view label) override {
    if (has_window && label == "main") return window;
    return nullptr;
  }
  // Runs the task at once on the caller's thread, so its effects are visible when post() returns.
  void post(std::function<void()> task) override { task(); }
  void exit(int code) override { exit_code = code; }
  void emit(std::string_view event, const nlohmann::json& payload) override { events.emplace_back(event, payload); }
  void emit_all(std::string_view event, const nlohmann::json& payload) override { events.emplace_back(event, payload); }
  // Stays at -1 until exit() is called, which tells "not ended" from an exit with 0.
  int exit_code = -1;
};

}  // namespace zembra::test
