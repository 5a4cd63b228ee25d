#pragma once
// The routing result of a chat question.
#include <string_view>

namespace zembra::query {

enum class QueryIntent {
  Search,       // look things up: vault, live data, the web
  Chat,         // conversation the model answers from the history
  GroundTruth,  // about the assistant or the vault itself, answered from built-in text
};

// "Search", "Chat", "GroundTruth".
constexpr std::string_view intent_name(QueryIntent intent) {
  switch (intent) {
    case QueryIntent::Search: return "Search";
    case QueryIntent::Chat: return "Chat";
    case QueryIntent::GroundTruth: return "GroundTruth";
  }
  return "Search";
}

}  // namespace zembra::query
