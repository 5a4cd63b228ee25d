// Past sessions through the real headless program: one loopback stand-in plays both model servers. Five
// exchanges in one session make the program write a summary of it; a question near that summary in
// another session reaches the model with the summary in its prompt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/model_stand_in.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<float> session_axis(std::size_t i, float length = 1.0f) {
  std::vector<float> v(384, 0.0f);
  v[i] = length;
  return v;
}

// The text of the last user message of a streamed request (the context, a blank line and the question).
std::string last_user_content(const json& body) {
  for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it)
    if ((*it)["role"] == "user" && (*it)["content"].is_string()) return (*it)["content"];
  return {};
}

TEST(PastSessionsThroughTheProgram, AnotherSessionsSummaryReachesTheModelForANearQuestion) {
  test::ModelStandIn models;
  const std::string summary = "The user planned the quarterly budget review for the harbour office.";
  const std::string near_question = "what did we settle about the harbour budget";
  models.summary(summary);
  models.embed(summary, session_axis(7));
  std::vector<float> near = session_axis(7);
  near[8] = 0.05f;  // distance 0.05 from the summary
  models.embed(near_question, near);

  test::Program program({.env = models.env()});
  test::BridgeClient b(program, 60s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  // Five exchanges in session A: ten stored messages, and the memory task summarises them.
  for (int i = 1; i <= 5; ++i) {
    auto [status, reply] = b.call("submit_query", {{"text", "tell me a story about the harbour number " +
                                                                std::to_string(i)},
                                                   {"sessionId", "session-a"}});
    ASSERT_EQ(status, 200) << reply;
  }
  auto summarised = [&] {
    auto texts = models.embedded();
    return std::find(texts.begin(), texts.end(), summary) != texts.end();
  };
  ASSERT_TRUE(test::eventually(summarised, 30s)) << "the summary of session A was never embedded";
  for (const auto& body : models.streamed())
    EXPECT_EQ(last_user_content(body).find(summary), std::string::npos) << "a session never recalls itself";

  // A near question in session B: the summary is in the prompt the model gets. (The summary's vector is
  // stored right after its embedding came back: ask again until it is there.)
  const std::string line = "### PAST_SESSIONS\n- " + summary + "\n";
  std::string content;
  ASSERT_TRUE(test::eventually([&] {
    auto [status, reply] = b.call("submit_query", {{"text", near_question}, {"sessionId", "session-b"}});
    if (status != 200) return false;
    content = last_user_content(models.streamed().back());
    return content.find(line) != std::string::npos;
  }, 60s, 200ms)) << content;  // each question takes seconds on a busy machine
  EXPECT_TRUE(content.ends_with("\n\n" + near_question)) << content;

  // A far question in session B gets no past sessions.
  auto [status, reply] = b.call("submit_query", {{"text", "tell me a joke about owls"}, {"sessionId", "session-b"}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(last_user_content(models.streamed().back()).find("PAST_SESSIONS"), std::string::npos);
}

}  // namespace
}  // namespace zembra
