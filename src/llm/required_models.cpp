/*
 * Keeps the models the application needs present in the Ollama server. ensure_required_models and
 * download_bootstrap_model share one atomic flag: each tries to take it, gives up at once when it
 * is set, and otherwise holds it through a PullFlagGuard while it works. The check compares the
 * required names with the server's listing, pulls each missing one and lists again before it
 * believes the result. Both pull through pull_model, which does not touch the flag itself, so its
 * callers must hold it. It streams the reply into a PullStreamReader, which cuts it into JSON
 * lines, reports progress and settles on success or failure.
 */
#include "llm/required_models.h"

#include <chrono>

#include <fmt/format.h>

#include "config/endpoints.h"
#include "llm/active_model.h"
#include "llm/ollama_api.h"
#include "platform/http.h"
#include "platform/background.h"
#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::llm::model_manager {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr const char* kLog = "llm::model_manager";
constexpr int kPullAttempts = 3;
constexpr auto kRetryPause = 5s;
constexpr auto kVerifyPause = 2s;
constexpr auto kPullTimeout = 3600s;
constexpr auto kListTimeout = 5s;
constexpr int kProbes = 6;
constexpr auto kProbeTimeout = 5s;
constexpr auto kProbePause = 5s;

bool tags_answer(std::chrono::milliseconds timeout) {
  auto res = ollama_api::tags(config::ollama_host(), timeout);
  return res && res->ok();
}

// Counts only a non-negative JSON integer; a missing key or a value of another type becomes 0, so
// a status line without counts still yields a full payload.
std::uint64_t count_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

}  // namespace

bool try_take_pull_flag(std::atomic<bool>& flag) {
  bool expected = false;
  // Test and set are one step, so two callers cannot both win. The strong form does not fail
  // spuriously: false means the flag really was set.
  return flag.compare_exchange_strong(expected, true);
}

void PullFlagGuard::release() {
  if (flag_) flag_->store(false);
  // Dropping the pointer makes a second release, such as the destructor's after an explicit one,
  // do nothing; otherwise it could clear a flag that another taker has set since.
  flag_ = nullptr;
}

std::vector<std::string> required_models(std::string_view active_model) {
  std::vector<std::string> out{std::string(kFirstRequiredModel)};
  // An active model of "qwen2.5:3b" is already first in the list and is not added again, giving
  // two names; a different one gives three.
  if (active_model != kFirstRequiredModel) out.emplace_back(active_model);
  out.emplace_back(kEmbeddingModel);
  return out;
}

bool model_is_installed(const std::vector<std::string>& installed, std::string_view wanted) {
  for (const auto& name : installed) {
    if (name == wanted) return true;
    // An untagged name matches its tagged form: "nomic-embed-text" has 16 characters, so
    // "nomic-embed-text:latest" matches with ':' at index 16, while "nomic-embed-text-x" has '-'
    // there and does not. The size test comes first to keep that index inside the name.
    if (name.size() > wanted.size() && name.compare(0, wanted.size(), wanted) == 0 && name[wanted.size()] == ':')
      return true;
  }
  return false;
}

std::vector<std::string> missing_models(const std::vector<std::string>& required,
                                        const std::vector<std::string>& installed) {
  std::vector<std::string> out;
  for (const auto& r : required)
    if (!model_is_installed(installed, r)) out.push_back(r);
  return out;
}

std::vector<std::string> collect_model_names(const nlohmann::json& models) {
  std::vector<std::string> out;
  if (!models.is_array()) return out;
  for (const auto& m : models)
    if (m.is_object() && m.contains("name") && m["name"].is_string()) out.push_back(m["name"].get<std::string>());
  return out;
}

std::optional<std::vector<std::string>> list_installed_models() {
  auto res = ollama_api::tags(config::ollama_host(), kListTimeout);
  if (!res || !res->ok()) return std::nullopt;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object, so
  // the next line turns it into nullopt.
  auto body = nlohmann::json::parse(res->body, nullptr, false);
  if (!body.is_object() || !body.contains("models") || !body["models"].is_array()) return std::nullopt;
  return collect_model_names(body["models"]);
}

PullStreamReader::PullStreamReader(std::string model, OnProgress on_progress)
    : model_(std::move(model)), on_progress_(std::move(on_progress)) {}

PullStreamReader::State PullStreamReader::feed(std::string_view chunk) {
  if (state_ != State::Reading) return state_;
  buffer_.append(chunk);
  std::size_t start = 0;
  // The state is tested again for each line, so lines that follow "success" or an error in the
  // same chunk are not handled.
  while (state_ == State::Reading) {
    auto lf = buffer_.find('\n', start);
    if (lf == std::string::npos) break;
    handle_line(std::string_view(buffer_).substr(start, lf - start));
    start = lf + 1;
  }
  // Consumed lines are removed only after the loop because handle_line receives views into
  // buffer_. If a chunk ends in the middle of a line, that part stays here and is completed by the
  // next chunk.
  buffer_.erase(0, start);
  return state_;
}

void PullStreamReader::handle_line(std::string_view raw) {
  auto text = utf8::to_valid_lossy(raw);
  auto line_text = utf8::trim(text);
  if (line_text.empty()) return;
  auto line = nlohmann::json::parse(line_text, nullptr, false);
  // A line that is not JSON is skipped and does not end the pull.
  if (line.is_discarded()) return;
  if (line.is_object()) {
    // Errors are looked for first, so a failing line sets the state without emitting a progress
    // event.
    if (auto e = line.find("error"); e != line.end() && e->is_string()) {
      error_ = "OLLAMA_PULL_ERR: " + e->get<std::string>();
      state_ = State::Failed;
      return;
    }
  }
  std::string status = "pulling";
  std::uint64_t completed = 0, total = 0;
  if (line.is_object()) {
    if (auto s = line.find("status"); s != line.end() && s->is_string()) status = s->get<std::string>();
    completed = count_member(line, "completed");
    total = count_member(line, "total");
  }
  // Only the exact status "success" ends the pull well. Its event goes out with done true before
  // the state changes.
  bool done = status == "success";
  if (on_progress_)
    on_progress_({{"model", model_}, {"status", status}, {"completed", completed}, {"total", total}, {"done", done}});
  if (done) state_ = State::Succeeded;
}

Result<void> pull_model(platform::EventSink* window, const std::string& model) {
  http::Request req{.method = "POST",
                    .url = config::ollama_host() + "/api/pull",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = nlohmann::json{{"name", model}, {"stream", true}}.dump(),
                    .timeout = kPullTimeout};
  PullStreamReader reader(
      model, [window](const nlohmann::json& p) { platform::emit_to(window, "model-download-progress", p); });
  bool got_head = false, ok = false;
  std::string error_body;
  auto res = http::send_streaming(
      req,
      [&](const http::Response& head) {
        got_head = true;
        ok = head.ok();
        return true;
      },
      [&](std::string_view chunk) {
        if (!ok) {
          error_body.append(chunk);
          return true;
        }
        // Returning false once the reader has settled asks the transfer to stop, as nothing after
        // that line matters.
        return reader.feed(chunk) == PullStreamReader::State::Reading;
      });
  // The order of these checks matters. Without a head there is no HTTP status to judge, and with a
  // bad status the body went to error_body, so the reader saw nothing. The reader's verdict comes
  // before res, so a transport error after "success" does not undo a finished pull.
  if (!got_head) return fail("OLLAMA_PULL_ERR: " + (res ? std::string("no reply") : res.error().message));
  if (!ok) return fail("OLLAMA_PULL_HTTP_ERR: " + (res ? utf8::to_valid_lossy(error_body) : std::string()));
  if (reader.state() == PullStreamReader::State::Succeeded) return {};
  if (reader.state() == PullStreamReader::State::Failed) return fail(reader.error());
  if (!res) return fail("PULL_STREAM_ERR: " + res.error().message);
  return fail(kStreamUnconfirmed);
}

void emit_pull_progress(platform::EventSink* window, const std::string& model, const std::string& status) {
  platform::emit_to(window, "model-download-progress",
                    {{"model", model}, {"status", status}, {"completed", 0}, {"total", 0}, {"done", false}});
}

void ensure_required_models(const AppHandle& app, const ModelPullLock::Flag& flag, std::string_view label) {
  if (!try_take_pull_flag(*flag)) {
    log::info(kLog, "[WATCHDOG:{}] pull skipped — another pull already in progress", label);
    return;
  }
  {
    // The enclosing block ends the guard before the llama-server step at the bottom, so that step
    // runs with this check's hold on the flag released. The early return inside the block clears
    // it too.
    PullFlagGuard guard(*flag);
    auto required = required_models(active_chat_model_for_app(app.settings_reader()));
    auto installed = list_installed_models();
    if (!installed) {
      log::warn(kLog, "[WATCHDOG:{}] Ollama did not list its models — pulling all required", label);
      // An empty list makes every required model count as missing.
      installed.emplace();
    }
    auto missing = missing_models(required, *installed);
    if (missing.empty())
      log::info(kLog, "[WATCHDOG:{}] required models present ({}) — nothing to pull", label,
                fmt::join(required, ", "));
    for (const auto& model : missing) {
      bool verified = false;
      std::string last_error;  // the last attempt's own failure text, for the alert
      for (int attempt = 1; attempt <= kPullAttempts && !verified && !platform::stopping(); ++attempt) {
        log::info(kLog, "[WATCHDOG:{}] pulling {} (attempt {}/3)", label, model, attempt);
        auto pulled = pull_model(app.window(), model);
        if (!pulled) {
          log::error(kLog, "[WATCHDOG:{}] pull {} FAILED: {}", label, model, pulled.error().message);
          last_error = pulled.error().message;
        } else {
          app.time().sleep_for(kVerifyPause);
          auto now = list_installed_models();
          // The fresh listing decides, not the pull's own success. A listing that fails also
          // leaves the model unverified and uses up the attempt.
          if (now && model_is_installed(*now, model)) {
            log::info(kLog, "[WATCHDOG:{}] {} verified present in /api/tags", label, model);
            verified = true;
          } else {
            log::warn(kLog, "[WATCHDOG:{}] pull {} attempt {} completed but model not in /api/tags — retrying", label,
                      model, attempt);
            last_error = "the pull completed but the model is not in /api/tags";
          }
        }
        if (!verified && attempt < kPullAttempts) app.time().sleep_for(kRetryPause);
      }
      if (platform::stopping()) return;  // the program is ending: no report, no llama-server start
      // A model that stayed missing is reported, and the loop goes on to the next one.
      if (!verified) {
        log::error(kLog, "[WATCHDOG:{}] {} failed to verify after 3 attempts", label, model);
        platform::emit_to(app.window(), "governor-alert",
                          {{"kind", "MODEL_PULL_FAILED"},
                           {"model", model},
                           {"reason", "model not found in /api/tags after 3 pull attempts"},
                           {"error", last_error}});
      }
    }
  }
  // Reached even when some model could not be pulled, but not when the check was skipped or the
  // program is stopping.
  if (app.ensure_llama_server) app.ensure_llama_server();
}

Result<void> download_bootstrap_model(const AppHandle& app, const ModelPullLock& lock, const std::string& model) {
  if (!try_take_pull_flag(*lock.flag())) return fail(kPullBusy);
  PullFlagGuard guard(*lock.flag());
  emit_pull_progress(app.window(), model, "Connecting…");
  bool up = false;
  // Each failed probe takes up to 5 s and is followed by a 5 s pause, the last one included: 6 ×
  // 10 s gives at most about 60 s, or about 30 s when connections are refused at once. The flag is
  // held throughout, so a model check that starts meanwhile is skipped.
  for (int probe = 0; probe < kProbes && !up; ++probe) {
    up = tags_answer(kProbeTimeout);
    if (!up) app.time().sleep_for(kProbePause);
  }
  if (!up) {
    emit_pull_progress(app.window(), model, kServerNotRunning);
    return fail(kServerNotRunning);
  }
  // One attempt with no second listing, unlike the model check; the reader's verdict is the
  // result.
  return pull_model(app.window(), model);
}

}  // namespace zembra::llm::model_manager
