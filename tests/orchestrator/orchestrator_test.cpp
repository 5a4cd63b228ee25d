// The Orchestrator: phrase matching, classification order, model choice with the thermal check, and
// the shared instance behind its lock.
#include "orchestrator/orchestrator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_env.h"

namespace orch = zembra::orchestrator;
using zembra::query::QueryIntent;

namespace {

TEST(PhraseMatcher, FindsAnyPhraseAsAPlainSubstring) {
  const std::vector<std::string_view> phrases = {"he", "she", "his", "hers"};
  auto m = orch::build_phrase_matcher(phrases);
  ASSERT_TRUE(m);
  // "ushers" holds "she", "he" and "hers", which overlap. One of them is enough for a match.
  EXPECT_TRUE(m->is_match("ushers"));
  EXPECT_TRUE(m->is_match("xxshe"));
  EXPECT_TRUE(m->is_match("ahis"));
  // Letters of the phrases appear in order but never side by side, so nothing matches.
  EXPECT_FALSE(m->is_match("hxsxrs"));
  EXPECT_FALSE(m->is_match(""));
  // In "xabcx" the search follows "abcd" as far as "abc" and then fails. "bc" ends inside that
  // path and must be noticed there, or it would be missed.
  const std::vector<std::string_view> overlapping = {"abcd", "bc"};
  EXPECT_TRUE(orch::build_phrase_matcher(overlapping)->is_match("xabcx"));  // found through a suffix state
  EXPECT_FALSE(orch::build_phrase_matcher(std::vector<std::string_view>{}));
  // An empty phrase is a substring of every text, so one is enough to refuse the whole list.
  EXPECT_FALSE(orch::build_phrase_matcher(std::vector<std::string_view>{"a", ""}));
}

TEST(Orchestrator, FortyTwoPhrases) {
  EXPECT_EQ(orch::GROUND_TRUTH_PHRASES.size(), 42u);
  auto m = orch::build_phrase_matcher(orch::GROUND_TRUTH_PHRASES);
  ASSERT_TRUE(m);
  // The padding puts each phrase in the middle of a text, so a match can't depend on where the
  // text starts or ends.
  for (std::string_view p : orch::GROUND_TRUTH_PHRASES) EXPECT_TRUE(m->is_match("> " + std::string(p) + " <")) << p;
}

TEST(Orchestrator, ClassifiesPhrasesFirstThenTheRouter) {
  auto o = orch::new_orchestrator(std::nullopt, std::nullopt);
  ASSERT_TRUE(o) << o.error().message;
  struct Case {
    const char* text;
    QueryIntent intent;
    // The second half of the returned pair. It is false for the pizza question, which still gets
    // Search as its intent.
    bool decided;
  } cases[] = {
      {"who are you", QueryIntent::GroundTruth, true},
      {"Who are you", QueryIntent::Chat, true},  // capital W: no phrase, the router decides
      {"tell me about zembra's vault", QueryIntent::GroundTruth, true},
      {"give me ai brainstorming ideas", QueryIntent::GroundTruth, true},
      {"how many documentaries are on tv", QueryIntent::Search, true},
      {"see https://zembra.app/pricing", QueryIntent::GroundTruth, true},
      {"best pizza in rome", QueryIntent::Search, false},
      {"ok thanks", QueryIntent::Chat, true},
      {"weather in paris today", QueryIntent::Search, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orch::classify_query_intent(*o, c.text), std::make_pair(c.intent, c.decided)) << c.text;
    // The short form must give the same intent as the pair, so both are checked on each text.
    EXPECT_EQ(orch::classify_intent(*o, c.text), c.intent) << c.text;
  }
}

TEST(Orchestrator, RouterFailureStopsConstruction) {
  zembra::intent_router::RouterPatterns broken;
  // Only this pattern is replaced, by one with an unclosed group, so the error has to name
  // search_regex.
  broken.search = "(?i)\\b(unclosed";
  auto o = orch::new_orchestrator(std::nullopt, std::nullopt, broken);
  ASSERT_FALSE(o);
  EXPECT_TRUE(o.error().message.starts_with("the IntentRouter's regular expressions failed to compile: search_regex: "))
      << o.error().message;
}

class SelectModel : public ::testing::Test {
 protected:
  // A constructor can't use ASSERT_TRUE because of the return inside it, so EXPECT_TRUE is used.
  SelectModel() {
    auto o = orch::new_orchestrator(dir_.path(), std::nullopt);
    EXPECT_TRUE(o);
    o_ = std::move(*o);
    // The sensors are read from the temporary directory, so the machine's real temperature can't
    // change the results. Until sensor() is called there are none.
    o_.sensor_root = dir_.path() / "sys";
  }
  void sensor(const std::string& millidegrees) {
    // Creating directories that already exist is no error, so one test can call this again for
    // each new reading.
    std::filesystem::create_directories(dir_.path() / "sys/class/thermal/thermal_zone0");
    zembra::test::write_file(dir_.path() / "sys/class/thermal/thermal_zone0/temp", millidegrees + "\n");
  }
  zembra::test::TempDir dir_;
  orch::Orchestrator o_;
};

TEST_F(SelectModel, ThermalCheckDecidesFirst) {
  EXPECT_EQ(o_.vault_root, dir_.path());
  // No sensors at all: safe.
  EXPECT_EQ(orch::select_model(o_, QueryIntent::Chat), "llama3.1:8b");
  EXPECT_TRUE(o_.thermal_ok);
  // A reading of 80000 is 80.0 degrees and still passes, while 80500 is 80.5 and does not. Above
  // the limit even GroundTruth gets the small model. The last row shows that the flag recovers
  // once the reading falls.
  struct Case {
    const char* millidegrees;
    QueryIntent intent;
    const char* model;
    bool thermal_ok;
  } cases[] = {
      {"80000", QueryIntent::Search, "llama3.1:8b", true},
      {"80000", QueryIntent::GroundTruth, "GROUND_TRUTH_INJECTION", true},
      {"80500", QueryIntent::GroundTruth, "qwen2.5:3b", false},
      {"80500", QueryIntent::Chat, "qwen2.5:3b", false},
      {"45000", QueryIntent::Chat, "llama3.1:8b", true},
  };
  for (const auto& c : cases) {
    sensor(c.millidegrees);
    EXPECT_EQ(orch::select_model(o_, c.intent), c.model) << c.millidegrees;
    EXPECT_EQ(o_.thermal_ok, c.thermal_ok) << c.millidegrees;
  }
}

TEST_F(SelectModel, KeepsTheCurrentAndPreviousModel) {
  EXPECT_EQ(o_.current_model, std::nullopt);
  EXPECT_EQ(o_.previous_model, std::nullopt);
  // Each selection moves the current model into the previous slot, so after the first one the
  // previous slot is still empty.
  orch::select_model(o_, QueryIntent::GroundTruth);
  EXPECT_EQ(o_.current_model, "GROUND_TRUTH_INJECTION");
  EXPECT_EQ(o_.previous_model, std::nullopt);
  orch::select_model(o_, QueryIntent::Chat);
  EXPECT_EQ(o_.current_model, "llama3.1:8b");
  EXPECT_EQ(o_.previous_model, "GROUND_TRUTH_INJECTION");
}

TEST(SharedOrchestrator, TurnsTakeTheOneLock) {
  auto o = orch::new_orchestrator(std::nullopt, std::nullopt);
  ASSERT_TRUE(o);
  // Without sensors the thermal check passes, so the expected model doesn't depend on the machine.
  o->sensor_root = "/nonexistent";
  zembra::platform::Runtime rt;
  auto shared = orch::make_shared_orchestrator(rt.executor(), std::move(*o));
  {
    // The inner block releases this guard at its end. Held any longer, it would keep the tasks
    // below waiting for the lock.
    auto held = shared->lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(shared->lock.try_lock());
  }
  // The tasks hold a reference to this counter, so it must outlive them.
  std::atomic<int> done{0};
  for (int t = 0; t < 4; ++t)
    rt.spawn([shared, &done]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        // The guard lives for one round, so the four tasks can take turns over their 200 rounds in
        // all.
        auto guard = co_await shared->lock.lock();
        orch::select_model(shared->value, QueryIntent::Chat);
        EXPECT_EQ(orch::classify_query_intent(shared->value, "who are you").first, QueryIntent::GroundTruth);
      }
      ++done;
    });
  // Waits at most 500 × 10 ms, so a stuck lock fails the test after about 5 s instead of hanging
  // it.
  for (int i = 0; i < 500 && done < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, 4);
  // The runtime is stopped first because the lines below read the shared value without the lock.
  rt.shutdown();
  EXPECT_EQ(shared->value.current_model, "llama3.1:8b");
  // Selecting the same model again still shifts it, so after repeated Chat turns both slots hold
  // the same name.
  EXPECT_EQ(shared->value.previous_model, "llama3.1:8b");
}

}  // namespace
