#include "orchestrator/orchestrator.h"

#include <deque>

#include "llm/thermal.h"

namespace zembra::orchestrator {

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
      const auto byte = static_cast<unsigned char>(c);
      std::int32_t next = m.child(state, byte);
      if (next < 0) {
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
  for (const auto& [byte, next] : m.nodes_[0].children) queue.push_back(next);
  while (!queue.empty()) {
    const std::int32_t node = queue.front();
    queue.pop_front();
    for (const auto& [byte, next] : m.nodes_[static_cast<std::size_t>(node)].children) {
      std::int32_t f = m.nodes_[static_cast<std::size_t>(node)].fail;
      while (f > 0 && m.child(f, byte) < 0) f = m.nodes_[static_cast<std::size_t>(f)].fail;
      const std::int32_t target = m.child(f, byte);
      auto& n = m.nodes_[static_cast<std::size_t>(next)];
      n.fail = target >= 0 && target != next ? target : 0;
      n.output = n.output || m.nodes_[static_cast<std::size_t>(n.fail)].output;
      queue.push_back(next);
    }
  }
  return m;
}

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
                                      const intent_router::RouterPatterns& patterns) {
  Orchestrator o;
  o.phrase_matcher = build_phrase_matcher(GROUND_TRUTH_PHRASES);
  auto router = intent_router::new_router(patterns);
  if (!router) return fail("the IntentRouter's regular expressions failed to compile: " + router.error().message);
  o.intent_router = std::move(*router);
  o.vault_root = std::move(vault_root);
  return o;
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
  if (!o.thermal_ok) model = kCoolDownModel;
  else if (intent == QueryIntent::GroundTruth) model = kGroundTruthMarker;
  else model = kDefaultModel;
  o.previous_model = std::move(o.current_model);
  o.current_model = model;
  return model;
}

}  // namespace zembra::orchestrator
