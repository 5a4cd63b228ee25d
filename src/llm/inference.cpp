/*
 * Produces one chat answer per call and sends its text to the window as `chat-token` events. The
 * provider setting decides the path: chat_completion either fills a CloudCall for run_cloud or
 * goes on to stream_local_completion. On the local path reply chunks pass through a
 * ChatStreamReader, which emits pieces as they come and gathers the answer that is returned; on
 * the cloud path one whole JSON body is parsed and emitted once. Nothing is kept between calls,
 * and failures come back as texts that begin with a code such as OLLAMA_ERROR or CLOUD_PARSE.
 */
#include "llm/inference.h"

#include <chrono>

#include "config/endpoints.h"
#include "llm/chat_stream.h"
#include "llm/llama_api.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/http.h"
#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::llm::inference {
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr const char* kModule = "llm::inference";
// Five attempts mean at most four pauses, 12 s in all, besides the time the connects take. The
// retry warning spells out "/5" and "3s" in its text, so it has to change together with these two
// values.
constexpr int kAttempts = 5;
constexpr auto kRetryWait = 3s;
constexpr auto kConnectTimeout = 5s;
constexpr auto kLocalTimeout = 300s;
constexpr auto kSlotsTimeout = 2s;
constexpr auto kCloudTimeout = 120s;

// libcurl reports a connect phase that ran out of time as a time-out; it is still a connection failure.
bool is_connection_failure(const Error& e) {
  // A time-out without this text in its message is not taken for a connection failure, so
  // stream_local_completion reports it at once instead of retrying.
  return http::is_connect_error(e) ||
         (http::is_timeout(e) && e.message.find("Connection timed out") != std::string::npos);
}

}  // namespace

Result<std::string> stream_local_completion(const AppHandle& app, std::string_view session_id,
                                            std::string_view system_prompt,
                                            const std::vector<nlohmann::json>& messages,
                                            std::optional<double> temperature, uint32_t max_tokens,
                                            const http::CancelToken* cancel) {
  // Built once before the loop, so each retry sends the same bytes.
  const std::string body =
      llama_api::stream_request_body(system_prompt, messages, temperature, max_tokens).dump();
  // Counts bytes, not characters, and includes the JSON syntax of each message. It only feeds the
  // log line below, with about 4 bytes taken as one token: 8000 bytes are logged as ~2000 tokens.
  size_t prompt_chars = system_prompt.size();
  for (const auto& m : messages) prompt_chars += m.dump().size();
  const size_t prompt_tokens = prompt_chars / 4;
  platform::Clock& clock = app.time();
  platform::EventSink* const window = app.window();
  const std::string session(session_id);

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const std::string base = config::llama_server_url();
    http::Request req;
    req.method = "POST";
    req.url = llama_api::chat_completions_url(base);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body;
    req.connect_timeout = kConnectTimeout;
    req.timeout = kLocalTimeout;

    // Set as soon as the reply's head arrives. It tells "no reply at all" from "a reply that broke
    // off later", which are handled differently below.
    std::optional<int> status;
    std::string error_body;
    // Made anew for each attempt, so a retry starts with an empty answer.
    ChatStreamReader reader([&](const std::string& piece) {
      platform::emit_to(window, "chat-token", {{"q", session}, {"t", piece}});
    });
    auto res = http::send_streaming(
        req,
        [&](const http::Response& head) {
          status = head.status;
          return true;
        },
        [&](std::string_view chunk) {
          // Only a 2xx body is parsed as a chat stream; the bytes of another status are collected
          // as they are for the error text.
          if (status && *status >= 200 && *status < 300) return reader.feed(chunk);
          error_body.append(chunk);
          return true;
        },
        cancel);

    // Retries happen only here, before a head has arrived. Later than that, pieces may already be
    // in the window and a second request would show them twice.
    if (!res && !status) {
      const Error& e = res.error();
      // A cancelled request skips the retry and ends in one of the plain failures below.
      if (is_connection_failure(e) && !(cancel && cancel->cancelled())) {
        if (attempt < kAttempts) {
          log::warn(kModule, "[inference] engine starting up (attempt {}/5) \u2014 waiting 3s", attempt);
          if (attempt == 1) platform::emit_to(window, "model-loading", {{"model", "resuming..."}});
          clock.sleep_for(kRetryWait);
          continue;
        }
        return fail(
            "OLLAMA_UNREACHABLE: AI engine is starting up. Please wait a moment and try again. If this "
            "persists, "
            "restart ZEMBRA.");
      }
      if (http::is_timeout(e)) {
        return fail("OLLAMA_UNREACHABLE: AI engine is taking longer than expected. Try again in a moment.");
      }
      return fail("OLLAMA_UNREACHABLE: " + e.message);
    }

    // When the transfer failed after the head, there is no response object and the status noted by
    // the head callback stands in.
    const int code = res ? res->status : *status;
    if (code < 200 || code >= 300) {
      if (!res) error_body.clear();  // the body could not be read whole: it counts as empty
      // An extra request made only for the log line; it can delay the error by up to
      // kSlotsTimeout.
      const std::string busy = llama_api::busy_slots(base, kSlotsTimeout);
      const std::string status_text = http::status_text(code);
      log::warn(kModule,
                "[inference] llama-server {} \u2014 prompt ~{} tokens ({} chars), max_tokens {}, other slots "
                "busy: {} "
                "\u2014 {}",
                status_text, prompt_tokens, prompt_chars, max_tokens, busy, error_body);
      return fail("OLLAMA_ERROR " + status_text + ": " + error_body);
    }

    // The status was 2xx but the stream broke off. Pieces already emitted stay in the window,
    // while the caller gets an error and not the partial answer.
    if (!res) return fail("STREAM_ERR: " + res.error().message);
    // llama-server reports a failure during generation as an error object inside the 200 stream and then
    // ends it without [DONE]: that is a failed answer, not a short one.
    if (reader.server_error()) return fail("STREAM_ERR: " + *reader.server_error());

    if (!reader.answer().empty()) return reader.answer();
    // The model produced reasoning but no content. The text made from it is both emitted and
    // returned, so the window and the caller get the same answer.
    if (!reader.reasoning().empty()) {
      std::string text = thinking_only_text(reader.reasoning());
      platform::emit_to(window, "chat-token", {{"q", session}, {"t", text}});
      return text;
    }
    return fail("OLLAMA_EMPTY: No content in response.");
  }
  return fail(  // not reached: the last attempt always returns
      "OLLAMA_UNREACHABLE: AI engine is starting up. Please wait a moment and try again. If this persists, "
      "restart "
      "ZEMBRA.");
}

namespace {

// Lets the callers append a path that starts with "/" without doubling it: a base ending in
// "/v1//" becomes one ending in "/v1".
std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// Error texts of the cloud routes never carry the API key, whatever the service or the client put in them.
std::string redact(std::string text, const std::string& key) {
  // An empty key would match at each position, and the loop would insert the marker without end.
  if (key.empty()) return text;
  for (size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos;) {
    text.replace(pos, key.size(), "[redacted]");
    // 10 is the length of "[redacted]", so the search goes on behind the marker and never inside
    // it. With key "abc", "bad abc." is matched at 4, becomes "bad [redacted]." and the search
    // resumes at 14.
    pos += 10;
  }
  return text;
}

// One cloud request, ready to send. `key` is held apart from the headers because run_cloud needs
// it to clean error texts, and `anthropic` selects the reply shape to read.
struct CloudCall {
  std::string url;
  http::Headers headers;
  nlohmann::ordered_json body;
  std::string key;
  bool anthropic = false;
};

// Sends the call once, without retries, and turns the reply into the answer text. Each failure
// that quotes the service or the client goes through redact first.
Result<std::string> run_cloud(const AppHandle& app, std::string_view session_id, CloudCall call,
                              const http::CancelToken* cancel) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(call.url);
  req.headers = std::move(call.headers);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = call.body.dump();
  req.timeout = kCloudTimeout;
  auto res = http::send(req, cancel);
  if (!res) return fail("CLOUD_UNREACHABLE: " + redact(res.error().message, call.key));
  if (!res->ok()) {
    return fail("CLOUD_ERROR " + http::status_text(res->status) + ": " + redact(res->body, call.key));
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(res->body);
  } catch (const nlohmann::json::exception& e) {
    // The parser's message can quote a piece of the body, hence the redaction here too.
    return fail("CLOUD_PARSE: " + redact(e.what(), call.key));
  }
  // Points into `doc`, so it is valid only while `doc` lives. Each level is checked before it is
  // entered, because `operator[]` on a const object needs the key to exist. Only the first list
  // element is read: {"content":[{"text":" Hi "}]} gives "Hi".
  const nlohmann::json* answer = nullptr;
  const char* list_key = call.anthropic ? "content" : "choices";
  if (doc.is_object() && doc.contains(list_key) && doc[list_key].is_array() && !doc[list_key].empty()) {
    const auto& first = doc[list_key][0];
    if (call.anthropic) {
      if (first.is_object() && first.contains("text")) answer = &first["text"];
    } else if (first.is_object() && first.contains("message") && first["message"].is_object() &&
               first["message"].contains("content")) {
      answer = &first["message"]["content"];
    }
  }
  if (answer == nullptr || !answer->is_string()) return fail("CLOUD_EMPTY: no content in response");
  std::string text(utf8::trim(answer->get_ref<const std::string&>()));
  platform::emit_to(app.window(), "chat-token", {{"q", std::string(session_id)}, {"t", text}});
  return text;
}

}  // namespace

Result<std::string> chat_completion(const AppHandle& app, const SettingsReader& settings,
                                    std::string_view session_id, std::string_view model,
                                    std::string_view system_prompt,
                                    const std::vector<nlohmann::json>& messages,
                                    std::optional<double> temperature, uint32_t max_tokens,
                                    const http::CancelToken* cancel) {
  const std::string provider = read_setting(settings, "chat_provider").value_or("ollama");

  if (provider == "claude") {
    CloudCall call;
    call.anthropic = true;
    call.key = read_setting(settings, "chat_api_key").value_or("");
    const auto override_model = read_setting(settings, "chat_model_override");
    const auto base = read_setting(settings, kAnthropicBaseUrlKey).value_or(kDefaultAnthropicBaseUrl);
    // "/v1" is added here, whereas the base URL of the "openai_compat" route must already contain
    // it.
    call.url = strip_trailing_slashes(base) + "/v1/messages";
    call.headers = {{"x-api-key", call.key}, {"anthropic-version", "2023-06-01"}};
    call.body["model"] = override_model.value_or(kDefaultClaudeModel);
    call.body["max_tokens"] = 4096;
    // This API takes the system prompt as a field of its own, not as the first message.
    call.body["system"] = system_prompt;
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : messages) list.push_back(nlohmann::ordered_json::parse(m.dump()));
    call.body["messages"] = std::move(list);
    if (temperature) call.body["temperature"] = *temperature;
    return run_cloud(app, session_id, std::move(call), cancel);
  }

  if (provider == "openai_compat") {
    CloudCall call;
    const auto base = read_setting(settings, "chat_api_base_url").value_or(kDefaultOpenAiBaseUrl);
    call.key = read_setting(settings, "chat_api_key").value_or("");
    const auto override_model = read_setting(settings, "chat_model_override");
    call.url = strip_trailing_slashes(base) + "/chat/completions";
    call.headers = {{"Authorization", "Bearer " + call.key}};
    call.body["model"] = override_model ? *override_model : std::string(model);
    call.body["messages"] = llama_api::with_system_message(system_prompt, messages);
    // run_cloud parses one whole JSON document, so a streamed reply would not fit.
    call.body["stream"] = false;
    if (temperature) call.body["temperature"] = *temperature;
    return run_cloud(app, session_id, std::move(call), cancel);
  }

  return stream_local_completion(app, session_id, system_prompt, messages, temperature, max_tokens, cancel);
}

}  // namespace zembra::llm::inference
