// Commands through the real headless program while six answers stream for 20 s from a loopback stand-in
// for the model servers: more streams than the runtime's blocking pool has threads, and none of them
// holds one, so a canned answer and the plain commands still answer at once.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "platform/runtime.h"
#include "support/desktop_program.h"
#include "support/model_stand_in.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(BusyModelThroughTheProgram, CommandsAnswerWhileSixAnswersStream) {
  constexpr int kStreams = 6;
  test::ModelStandIn models;
  models.answer(std::vector<std::string>(21, "word "), 1s);  // 20 s from the first piece to the last

  test::Program program({.env = models.env()});
  test::BridgeClient b(program, 60s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  ASSERT_EQ(b.call("get_chat_sessions").first, 200);  // set up and answering

  std::vector<std::future<int>> answers;
  for (int i = 0; i < kStreams; ++i)
    answers.push_back(std::async(std::launch::async, [&b, i] {
      auto r = b.program.ipc(b.base, b.token, "submit_query",
                             json{{"text", "tell me a long story about the sea number " + std::to_string(i)},
                                  {"sessionId", "busy-" + std::to_string(i)}}
                                 .dump(),
                             60s);
      return r ? r->status : 0;
    }));
  // As many streams as the blocking pool has threads are enough to starve it if they held one each.
  const std::size_t pool_threads = platform::RuntimeOptions{}.blocking_threads;
  ASSERT_TRUE(test::eventually([&] { return models.streamed().size() >= pool_threads; }, 30s))
      << models.streamed().size() << " of " << kStreams << " answers started streaming";

  struct Case {
    const char* command;
    json args;
  };
  const std::vector<Case> cases = {
      {"submit_query", {{"text", "hi"}, {"sessionId", "quick"}}},
      {"load_session", {{"sessionId", "busy-0"}}},
      {"vault_get_stats", json::object()},
      {"get_chat_sessions", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto start = std::chrono::steady_clock::now();
    auto [status, body] = b.send(c.command, c.args, 30s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(status, 0) << body;
    EXPECT_LT(took, 2s * test::kSanitizerSlowdown) << c.command << " took "
                                                   << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                                   << " ms: " << body;
  }
  // Every answer streams at the same time (none waits for another to end), and a greeting needs no model.
  EXPECT_TRUE(test::eventually([&] { return models.streamed().size() == kStreams; }, 5s));
  EXPECT_EQ(models.streamed().size(), static_cast<std::size_t>(kStreams));

  // The streams are still running: ending the stand-in ends them, and every turn gets its reply.
  models.server().stop();
  for (auto& a : answers) EXPECT_NE(a.get(), 0);
}

}  // namespace
}  // namespace zembra
