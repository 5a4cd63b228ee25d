/*
 * Turns arbitrarily cut chunks of an event stream into answer text, reasoning text and an end
 * state. Each chunk joins a buffer, complete lines are taken out and parsed, and the unfinished
 * tail waits for the next chunk. The end marker or a server error sets the finished flag, which
 * stops line handling and makes further input ignored.
 */
#include "llm/chat_stream.h"

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace zembra::llm::inference {

ChatStreamReader::ChatStreamReader(OnContent on_content) : on_content_(std::move(on_content)) {}

bool ChatStreamReader::feed(std::string_view chunk) {
  if (finished_) return false;
  buffer_.append(chunk);
  size_t start = 0;
  for (size_t nl; !finished_ && (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    handle_line(std::string_view(buffer_).substr(start, nl - start));
  }
  if (finished_) {
    buffer_.clear();
    return false;
  }
  // Keeps only the incomplete last line: after "data: a\ndat" the start is 8 and "dat" remains.
  buffer_.erase(0, start);
  return true;
}

void ChatStreamReader::handle_line(std::string_view raw) {
  std::string line = utf8::to_valid_lossy(raw);
  while (!line.empty() && line.back() == '\r') line.pop_back();
  // Blank separator lines and other event fields end here.
  if (line.size() < 6 || !line.starts_with("data: ")) return;
  const std::string_view payload = utf8::trim(std::string_view(line).substr(6));
  if (payload == "[DONE]") {
    finished_ = true;
    return;
  }
  const auto doc = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return;
  // An error of null counts as no error. Otherwise the message is used, then a plain string, and
  // failing both the raw JSON, so some text is always kept.
  if (const auto err = doc.find("error"); err != doc.end() && !err->is_null()) {
    if (err->is_object() && err->contains("message") && (*err)["message"].is_string()) {
      server_error_ = (*err)["message"].get<std::string>();
    } else if (err->is_string()) {
      server_error_ = err->get<std::string>();
    } else {
      server_error_ = err->dump();
    }
    finished_ = true;
    return;
  }
  const auto choices = doc.find("choices");
  if (choices == doc.end() || !choices->is_array() || choices->empty()) return;
  const auto& first = (*choices)[0];
  if (!first.is_object()) return;
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return;
  if (const auto c = delta->find("content"); c != delta->end() && c->is_string()) {
    const auto& piece = c->get_ref<const std::string&>();
    if (!piece.empty()) {
      answer_ += piece;
      if (on_content_) on_content_(piece);
    }
  }
  // Reasoning is only collected; the callback never receives it.
  if (const auto r = delta->find("reasoning_content"); r != delta->end() && r->is_string()) {
    reasoning_ += r->get_ref<const std::string&>();
  }
}

std::string thinking_only_text(const std::string& reasoning) {
  return "*(thinking only \xE2\x80\x94 increase context or disable thinking mode)*\n\n" + reasoning;
}

}  // namespace zembra::llm::inference
