#pragma once
// The Orchestrator: the one piece of long-lived chat state every turn shares. It recognises questions
// about the assistant and the vault's inventory (GROUND_TRUTH_PHRASES), holds the intent router, the
// web-search client, the vault root, the model chosen for the last turn and the last thermal reading,
// classifies questions and picks the model of a turn; the follow-up rewrite helpers sit beside it
// (rewrite_prompt.h), the cached web search (cached_search.h) and the search key (search_key.h) too.
//
//   auto o = orchestrator::new_orchestrator(platform::paths::app_data_dir(), brave_key);  // Result<Orchestrator>
//   auto [intent, by_rule] = orchestrator::classify_query_intent(*o, "who are you");  // GroundTruth, true
//   std::string model = orchestrator::select_model(*o, intent);                   // reads the sensors
//
// One Orchestrator lives in AppState behind one asynchronous lock (SharedOrchestrator): a turn holds it
// around its classification and its model choice, never across the rewrite request.
//
//   auto guard = co_await app_state.orchestrator->lock.lock();
//   auto [intent, decided] = orchestrator::classify_query_intent(app_state.orchestrator->value, text);
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "intent_router/intent_router.h"
#include "pipeline/intent.h"
#include "platform/runtime.h"
#include "util/result.h"
#include "web_search/web_search.h"

namespace zembra::orchestrator {

using query::QueryIntent;

// Plain substrings of the text as passed in (case-sensitive, any position), in this order.
inline constexpr std::array<std::string_view, 42> GROUND_TRUTH_PHRASES = {
    // the product's web domain and its API host
    "zembra.app", "api.zembra.app",
    // the assistant itself
    "what is zembra", "what are you", "who are you", "what can you do", "what can zembra", "how does zembra",
    "tell me about zembra",
    // features
    "brain overlay", "custom brain", "ai brain", "ai personality", "knowledge vault", "what is the vault",
    "what is the knowledge", "what is planning", "what is agent",
    // the product name with a topic
    "zembra features", "zembra help", "zembra vault",
    // ownership and makers
    "who owns the vault", "who owns you", "who made you", "who created you", "who made zembra",
    "who created zembra", "who owns zembra",
    // vault inventory
    "what is your vault", "what is my vault", "what's in my vault", "what is in my vault", "list my vault",
    "vault contents", "vault inventory", "what have i indexed", "how many documents", "how many files",
    "what files do i have", "what documents do i have", "show my vault", "what do i have in my vault"};

// An exact multi-substring search (an Aho-Corasick automaton over bytes): whether any pattern occurs.
class PhraseMatcher {
 public:
  bool is_match(std::string_view text) const;

 private:
  friend std::optional<PhraseMatcher> build_phrase_matcher(std::span<const std::string_view> phrases);
  struct Node {
    std::vector<std::pair<unsigned char, std::int32_t>> children;  // the trie's edges
    std::int32_t fail = 0;                                         // longest proper suffix state
    bool output = false;  // a pattern ends here or at a suffix state
  };
  std::int32_t child(std::int32_t node, unsigned char byte) const;  // -1 when none
  std::vector<Node> nodes_;
};

// The matcher for `phrases`; nothing when there are none or one is empty (it would match everything).
std::optional<PhraseMatcher> build_phrase_matcher(std::span<const std::string_view> phrases);

struct Orchestrator {
  std::optional<std::filesystem::path> vault_root;  // the application data folder; confines agent file reads
  std::optional<std::string> current_model;         // the last select_model result
  std::optional<std::string> previous_model;        // current_model before the last select_model
  std::optional<PhraseMatcher> phrase_matcher;      // GROUND_TRUTH_PHRASES; none when building failed
  intent_router::IntentRouter intent_router;
  web_search::WebSearchClient search_client;        // replaced whole by set_search_api_key
  bool thermal_ok = true;                           // the last thermal check
  std::filesystem::path sensor_root = "/sys";       // where the thermal check reads hwmon and thermal zones
};

// The model names select_model returns.
inline constexpr std::string_view kCoolDownModel = "qwen2.5:3b";
inline constexpr std::string_view kGroundTruthMarker = "GROUND_TRUTH_INJECTION";
inline constexpr std::string_view kDefaultModel = "llama3.1:8b";

// Builds the matcher, the intent router and the web-search client of the optional Brave key (the
// provider settings of the environment unless given); without a key it logs that SearXNG serves web
// search. Fails only when a router expression does not compile. The error is "the IntentRouter's
// regular expressions failed to compile: {first error}".
Result<Orchestrator> new_orchestrator(std::optional<std::filesystem::path> vault_root,
                                      std::optional<std::string> brave_key,
                                      const intent_router::RouterPatterns& patterns = {});
Result<Orchestrator> new_orchestrator(std::optional<std::filesystem::path> vault_root,
                                      std::optional<std::string> brave_key, web_search::Settings settings,
                                      const intent_router::RouterPatterns& patterns = {});

// Puts a new web-search client of the key in place (fresh quotas, the same settings); searches already
// running keep the old one. Call under the lock. No log, no failure.
void set_search_api_key(Orchestrator& o, std::optional<std::string> key);

// (GroundTruth, true) when a phrase occurs; otherwise the router: (Chat or Search, decided), decided
// being false only when none of its expressions matched.
std::pair<QueryIntent, bool> classify_query_intent(const Orchestrator& o, std::string_view text);
// The same rules, the intent only.
QueryIntent classify_intent(const Orchestrator& o, std::string_view text);

// Reads the temperature sensors (thermal_ok = none above 80 °C), then: "qwen2.5:3b" when hot, else
// "GROUND_TRUTH_INJECTION" for GroundTruth, else "llama3.1:8b"; shifts current_model to previous_model.
std::string select_model(Orchestrator& o, QueryIntent intent);

// The Orchestrator and its lock.
struct SharedOrchestrator {
  SharedOrchestrator(asio::any_io_executor ex, Orchestrator o) : lock(std::move(ex)), value(std::move(o)) {}
  platform::AsyncMutex lock;
  Orchestrator value;
};
using OrchestratorHandle = std::shared_ptr<SharedOrchestrator>;

inline OrchestratorHandle make_shared_orchestrator(asio::any_io_executor ex, Orchestrator o) {
  return std::make_shared<SharedOrchestrator>(std::move(ex), std::move(o));
}

}  // namespace zembra::orchestrator
