/*
 * Builds the URLs and JSON bodies for llama-server, sends them through the HTTP client and picks
 * out the few reply fields that callers need. The body builders are separate from the senders:
 * warm_up calls send_warm_up, which takes its body from warm_up_body, while stream_request_body is
 * only built here and sent by its caller. No state is kept, and the senders block until the reply
 * or the time-out. Failures come back as a Result or are folded into false, "" or "?".
 */
#include "llm/llama_api.h"

#include "platform/http.h"

namespace zembra::llm::llama_api {
namespace http = platform::http;

std::string chat_completions_url(std::string_view base) { return std::string(base) + "/v1/chat/completions"; }
std::string health_url(std::string_view base) { return std::string(base) + "/health"; }
std::string slots_url(std::string_view base) { return std::string(base) + "/slots"; }

nlohmann::ordered_json with_system_message(std::string_view system_prompt,
                                           const std::vector<nlohmann::json>& messages) {
  auto out = nlohmann::ordered_json::array();
  out.push_back({{"role", "system"}, {"content", system_prompt}});
  // Converts by way of text. The order of the messages is kept; the keys inside each one stay in
  // the sorted order in which `json` holds them.
  for (const auto& m : messages) out.push_back(nlohmann::ordered_json::parse(m.dump()));
  return out;
}

nlohmann::ordered_json stream_request_body(std::string_view system_prompt,
                                           const std::vector<nlohmann::json>& messages,
                                           std::optional<double> temperature, uint32_t max_tokens) {
  nlohmann::ordered_json body;
  body["messages"] = with_system_message(system_prompt, messages);
  body["stream"] = true;
  body["max_tokens"] = max_tokens;
  // Lets the server reuse the start of the prompt that it has already processed, which is what the
  // warm-up request prepares.
  body["cache_prompt"] = true;
  if (temperature) body["temperature"] = *temperature;
  return body;
}

// `messages` is sent as given: a system message has to be in it already. One token is enough,
// since the aim is to have the prompt processed, not to get an answer.
nlohmann::ordered_json warm_up_body(const nlohmann::ordered_json& messages) {
  nlohmann::ordered_json body;
  body["messages"] = messages;
  body["temperature"] = 0;
  body["max_tokens"] = 1;
  body["cache_prompt"] = true;
  body["stream"] = false;
  return body;
}

bool is_healthy(std::string_view base, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = health_url(base);
  req.timeout = timeout;
  auto res = http::send(req);
  // llama-server answers 503 while it is still loading the model, so a reply alone does not count
  // as healthy.
  return res && res->ok();
}

Result<http::Response> send_warm_up(std::string_view base, const nlohmann::ordered_json& messages,
                                    std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = "POST";
  req.url = chat_completions_url(base);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = warm_up_body(messages).dump();
  req.timeout = timeout;
  return http::send(req);
}

Result<http::Response> send_one_shot(std::string_view base, const OneShotChat& chat, const http::CancelToken* cancel) {
  // Settings that are not an object are dropped, as keys could not be set on them. They are copied
  // in first, so "messages" and "stream" below win over members of the same name.
  nlohmann::json body = chat.settings.is_object() ? chat.settings : nlohmann::json::object();
  body["messages"] = nlohmann::json::array({nlohmann::json{{"role", "system"}, {"content", chat.system_prompt}},
                                            nlohmann::json{{"role", "user"}, {"content", chat.user_message}}});
  body["stream"] = false;
  http::Request req;
  req.method = "POST";
  req.url = chat_completions_url(base);
  req.headers = {{"Content-Type", "application/json"}};
  // The default handler would throw on text that is not valid UTF-8.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.headers_timeout = chat.headers_timeout;
  req.timeout = chat.timeout;
  return http::send(req, cancel);
}

// Checks the type at each level before going deeper, so an odd reply gives "" and no exception.
// For example, {"choices":[{"message":{"content":null}}]} gives "".
std::string first_choice_content(const nlohmann::json& reply) {
  if (!reply.is_object()) return {};
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return {};
  auto message = (*choices)[0].find("message");
  if (message == (*choices)[0].end() || !message->is_object()) return {};
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) return {};
  return content->get<std::string>();
}

bool warm_up(std::string_view base, const nlohmann::ordered_json& messages,
             std::chrono::milliseconds timeout) {
  auto res = send_warm_up(base, messages, timeout);
  return res && res->ok();
}

std::string count_busy_slots(std::string_view slots_body) {
  // Without exceptions, a parse failure yields a discarded value, which is not an array and so
  // ends as "?".
  const auto doc = nlohmann::json::parse(slots_body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array()) return "?";
  size_t busy = 0;
  for (const auto& slot : doc) {
    // Entries without a boolean "is_processing" count as not busy: [{"is_processing":true},{}]
    // gives "1" and [] gives "0".
    if (slot.is_object()) {
      const auto it = slot.find("is_processing");
      if (it != slot.end() && it->is_boolean() && it->get<bool>()) ++busy;
    }
  }
  return std::to_string(busy);
}

std::string busy_slots(std::string_view base, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = slots_url(base);
  req.timeout = timeout;
  auto res = http::send(req);
  if (!res) return "?";
  return count_busy_slots(res->body);
}

}  // namespace zembra::llm::llama_api
