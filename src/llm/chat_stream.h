#pragma once
// Reader of llama-server's streamed chat-completion body (an event stream of "data: {json}" lines ended by
// "data: [DONE]"). Bytes are split into lines before decoding, so a character split over two chunks stays
// whole; each non-empty content piece is handed on at once, in arrival order.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::llm::inference {

class ChatStreamReader {
 public:
  using OnContent = std::function<void(const std::string& piece)>;
  explicit ChatStreamReader(OnContent on_content = {});

  // Takes the next chunk of the body. Returns false once the stream has ended ("[DONE]" or an error object
  // from the server); the caller then stops reading. Later calls do nothing.
  bool feed(std::string_view chunk);

  bool finished() const { return finished_; }
  // Set when the server sent {"error": ...} inside the stream: its message (llama-server does this when
  // generation fails midway, and then sends no "[DONE]").
  const std::optional<std::string>& server_error() const { return server_error_; }
  const std::string& answer() const { return answer_; }
  const std::string& reasoning() const { return reasoning_; }

 private:
  void handle_line(std::string_view line);

  OnContent on_content_;
  std::string buffer_;
  std::string answer_;
  std::string reasoning_;
  std::optional<std::string> server_error_;
  bool finished_ = false;
};

// The text shown when a model only produced reasoning.
std::string thinking_only_text(const std::string& reasoning);

}  // namespace zembra::llm::inference
