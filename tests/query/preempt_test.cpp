// The one background memory job: a real session-memory task, stalled in its summary request, is stopped
// by the next question; a finished one is dropped without the preemption line.
#include "preempt/preempt.h"

#include <gtest/gtest.h>

#include <thread>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "query/semantic.h"
#include "support/stub_server.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;

class Preempt : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
    // Ten messages: the session is due for its summary, which asks the stalled stand-in.
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(pool_.execute("INSERT INTO chat_messages (session_id, role, content) VALUES ('m', ?1, ?2)",
                                {i % 2 ? "assistant" : "user", "message " + std::to_string(i)}));
    llama_.on("POST", "/v1/chat/completions", {.body = "{}", .delay = 20s});
  }
  static bool wait_finished(const preempt::BackgroundJob& job) {
    for (int i = 0; i < 500 && !job->finished(); ++i) std::this_thread::sleep_for(10ms);
    return job->finished();
  }
  std::size_t preemption_lines(const log::Capture& c) {
    std::size_t n = 0;
    for (const auto& r : c.records())
      if (r.message == "[memory] background job preempted by a new query") ++n;
    return n;
  }

  test::StubServer llama_;
  test::ScopedEnv url_{"LLAMA_SERVER_URL", llama_.url()};
  db::DbPool pool_;
};

TEST_F(Preempt, ARunningJobIsAbortedOnceAndAFinishedOneDroppedQuietly) {
  log::Capture capture;
  auto job = query::semantic::spawn_memory_task("m", pool_);
  preempt::register_background(job);
  ASSERT_TRUE(llama_.wait_for("/v1/chat/completions", 5s));
  EXPECT_FALSE(job->finished());

  preempt::preempt_background();
  EXPECT_TRUE(job->aborted());
  EXPECT_TRUE(wait_finished(job));
  preempt::preempt_background();  // the slot is empty now
  EXPECT_EQ(preemption_lines(capture), 1u);
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM chat_summaries")->value().as_int(), 0);

  // Registering a new job stops the one before it; a finished job goes without a line.
  auto second = query::semantic::spawn_memory_task("m", pool_);
  preempt::register_background(second);
  ASSERT_TRUE(llama_.wait_for("/v1/chat/completions", 5s, 2));
  auto third = query::semantic::spawn_memory_task("empty-session", pool_);
  ASSERT_TRUE(wait_finished(third));
  preempt::register_background(third);
  EXPECT_TRUE(second->aborted());
  EXPECT_EQ(preemption_lines(capture), 2u);
  preempt::preempt_background();
  EXPECT_FALSE(third->aborted());
  EXPECT_EQ(preemption_lines(capture), 2u);
  EXPECT_TRUE(wait_finished(second));
}

}  // namespace
