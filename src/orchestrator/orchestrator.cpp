/*
 * Sorts a question into an intent and picks the model name for it. The phrase automaton, built
 * once in new_orchestrator, scans the text first; the intent router is asked only when no phrase
 * occurs. select_model then takes a fresh thermal reading and records both the reading and its
 * choice in the Orchestrator. None of these functions locks anything, so a caller sharing the
 * Orchestrator holds its lock around them.
 */
#include "orchestrator/orchestrator.h"

#include <deque>

#include "llm/thermal.h"
#include "platform/log.h"

namespace zembra::orchestrator {
namespace {

// "https://searx.be" -> "searx.be"; "http://127.0.0.1:8080/x" -> "127.0.0.1".
std::string host_of(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  // The path is cut off first, so an '@' inside it is not taken for the end of the user info.
  // Dropping everything up to the last '@' keeps credentials in the URL out of the log line that
  // prints this host.
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  // An IPv6 literal holds colons of its own, so it is taken from between its brackets before the
  // port rule below: "[::1]:8080" gives "::1".
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

}  // namespace

std::int32_t PhraseMatcher::child(std::int32_t node, unsigned char byte) const {
  for (const auto& [b, next] : nodes_[static_cast<std::size_t>(node)].children)
    if (b == byte) return next;
  return -1;
}

std::optional<PhraseMatcher> build_phrase_matcher(std::span<const std::string_view> phrases) {
  if (phrases.empty()) return std::nullopt;
  PhraseMatcher m;
  m.nodes_.emplace_back();
  for (std::string_view phrase : phrases) {
    if (phrase.empty()) return std::nullopt;
    std::int32_t state = 0;
    for (char c : phrase) {
      // Bytes are compared as unsigned here and in is_match; both sides must agree, or bytes above
      // 127 would not find their edges.
      const auto byte = static_cast<unsigned char>(c);
      std::int32_t next = m.child(state, byte);
      if (next < 0) {
        // The new node's index is the size before it is appended. Phrases with a common beginning
        // share nodes: "who owns you" and "who owns the vault" part only after "who owns ".
        next = static_cast<std::int32_t>(m.nodes_.size());
        m.nodes_[static_cast<std::size_t>(state)].children.emplace_back(byte, next);
        m.nodes_.emplace_back();
      }
      state = next;
    }
    m.nodes_[static_cast<std::size_t>(state)].output = true;
  }
  // Failure links, breadth first.
  std::deque<std::int32_t> queue;
  // Nodes one byte deep keep the root as their failure state, since their only proper suffix is
  // empty.
  for (const auto& [byte, next] : m.nodes_[0].children) queue.push_back(next);
  while (!queue.empty()) {
    const std::int32_t node = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : m.nodes_[static_cast<std::size_t>(node)].children) {
      // Breadth-first order guarantees that the parent's failure state, and every shallower one,
      // is already final. No node is added in this phase, so references into nodes_ stay valid.
      std::int32_t f = m.nodes_[static_cast<std::size_t>(node)].fail;
      while (f > 0 && m.child(f, byte) < 0) f = m.nodes_[static_cast<std::size_t>(f)].fail;
      const std::int32_t target = m.child(f, byte);
      auto& n = m.nodes_[static_cast<std::size_t>(next)];
      n.fail = target >= 0 && target != next ? target : 0;
      // A phrase may end inside a longer one. With "abcd" and "bc", the state for "abc" fails to
      // "bc" and inherits its output, so "abcx" matches; without this the scan would pass over
      // "bc".
      n.output = n.output || m.nodes_[static_cast<std::size_t>(n.fail)].output;
      queue.push_back(next);
    }
  }
  return m;
}

// Reads the text once without backing up: on a mismatch it follows failure links to the longest
// suffix that can still grow into a phrase, and at the root it drops the byte. Empty text never
// matches.
bool PhraseMatcher::is_match(std::string_view text) const {
  std::int32_t state = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    while (state > 0 && child(state, byte) < 0) state = nodes_[static_cast<std::size_t>(state)].fail;
    const std::int32_t next = child(state, byte);
    state = next < 0 ? 0 : next;
    if (nodes_[static_cast<std::size_t>(state)].output) return true;
  }
  return false;
}

Result<Orchestrator> new_orchestrator(std::optional<std::filesystem::path> vault_root,
                                      std::optional<std::string> brave_key,
                                      const intent_router::RouterPatterns& patterns) {
  return new_orchestrator(std::move(vault_root), std::move(brave_key), web_search::Settings::from_environment(),
                          patterns);
}

Result<Orchestrator> new_orchestrator(std::optional<std::filesystem::path> vault_root,
                                      std::optional<std::string> brave_key, web_search::Settings settings,
                                      const intent_router::RouterPatterns& patterns) {
  Orchestrator o;
  o.phrase_matcher = build_phrase_matcher(GROUND_TRUTH_PHRASES);
  auto router = intent_router::new_router(patterns);
  if (!router) return fail("the IntentRouter's regular expressions failed to compile: " + router.error().message);
  o.intent_router = std::move(*router);
  o.vault_root = std::move(vault_root);
  // Key and settings are read here, before both are moved into the client below.
  if (!brave_key)
    log::info("orchestrator", "[Orchestrator] BRAVE_API_KEY not set — using SearXNG ({}) for free private web search",
              host_of(settings.default_instance()));
  o.search_client = web_search::new_client(std::move(brave_key), std::move(settings));
  return o;
}

void set_search_api_key(Orchestrator& o, std::optional<std::string> key) {
  // The settings are copied out before the assignment replaces the client that holds them. A
  // client without an HTTP part has none to hand on, so the environment is read again.
  auto settings = o.search_client.http_client ? o.search_client.http_client->settings
                                              : web_search::Settings::from_environment();
  o.search_client = web_search::new_client(std::move(key), std::move(settings));
}

std::pair<QueryIntent, bool> classify_query_intent(const Orchestrator& o, std::string_view text) {
  if (o.phrase_matcher && o.phrase_matcher->is_match(text)) return {QueryIntent::GroundTruth, true};
  const auto [conversational, decided] = intent_router::is_conversational(o.intent_router, text);
  return {conversational ? QueryIntent::Chat : QueryIntent::Search, decided};
}

QueryIntent classify_intent(const Orchestrator& o, std::string_view text) { return classify_query_intent(o, text).first; }

std::string select_model(Orchestrator& o, QueryIntent intent) {
  o.thermal_ok = is_thermally_safe(read_temperature_sensors(o.sensor_root));
  std::string model;
  // Heat outranks the intent: above the limit even a GroundTruth question gets the cool-down model
  // instead of the marker.
  if (!o.thermal_ok) model = kCoolDownModel;
  else if (intent == QueryIntent::GroundTruth) model = kGroundTruthMarker;
  else model = kDefaultModel;
  // The old choice must move out before the new one is written. After the first call
  // previous_model is still empty, as there was no earlier choice.
  o.previous_model = std::move(o.current_model);
  o.current_model = model;
  return model;
}

}  // namespace zembra::orchestrator
