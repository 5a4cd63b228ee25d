// Start-up recovery, the scheduler's claims and the runs' outcomes on a real database, with the pause and
// the run limit shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>

#include "agent/execute.h"
#include "agent/queue_fixture.h"
#include "config/store.h"
#include "orchestrator/orchestrator.h"
#include "support/program_env.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::QueueTest;

// Recovery adds one to the retry count of a RUNNING row and then decides: "fresh" goes from 0 to 1
// and "second" from 1 to 2, so both return to PENDING, while "third" reaches 3 and is given up.
// "idle" was not running and keeps its count of 2.
TEST_F(QueueTest, RecoveryPutsBackOrGivesUpWhatThePreviousRunLeftRunning) {
  add("fresh", "EMBED_DOCUMENT", "7", "status = 'RUNNING', started_at = '2026-01-01', max_steps = 10");
  add("second", "PLANNING", "goal", "status = 'RUNNING', retry_count = 1, step_index = 4, max_steps = 12, error_msg = 'e'");
  add("third", "PLANNING", "goal", "status = 'RUNNING', retry_count = 2, step_index = 3, started_at = '2026-01-01'");
  add("idle", "X", "p", "status = 'PENDING', retry_count = 2");
  run_now(agent::recover_interrupted_tasks(ctx));

  EXPECT_EQ(status("fresh"), "PENDING");
  EXPECT_EQ(column("fresh", "retry_count"), "1");
  // The start time is cleared when a row goes back to the queue; the row given up below keeps it.
  EXPECT_EQ(column("fresh", "started_at"), "<none>");
  EXPECT_EQ(column("fresh", "payload"), "7");
  EXPECT_EQ(status("second"), "PENDING");
  EXPECT_EQ(column("second", "retry_count"), "2");
  // The earlier error and the step reached survive the recovery, and the step also appears in the
  // message sent.
  EXPECT_EQ(column("second", "error_msg"), "e");
  EXPECT_EQ(column("second", "step_index"), "4");
  EXPECT_EQ(status("third"), "DEAD_LETTER");
  EXPECT_EQ(column("third", "retry_count"), "3");
  EXPECT_EQ(column("third", "dead_letter_reason"), "Crashed 3 time(s) — permanently failed.");
  EXPECT_EQ(column("third", "started_at"), "2026-01-01");
  EXPECT_EQ(status("idle"), "PENDING");
  EXPECT_EQ(column("idle", "retry_count"), "2");

  auto interrupted = events.payloads("task-interrupted");
  ASSERT_EQ(interrupted.size(), 2u);
  // Sorted by id so that the checks do not depend on the order in which rows are recovered. The
  // printed lines are sorted for the same reason.
  std::sort(interrupted.begin(), interrupted.end(), [](auto& a, auto& b) { return a["taskId"] < b["taskId"]; });
  EXPECT_EQ(interrupted[0].dump(), R"({"maxSteps":10,"message":"Mission Interrupted. Resume Agent (Step 0 of 10)?",)"
                                   R"("retryCount":1,"step":0,"taskId":"fresh"})");
  EXPECT_EQ(interrupted[1]["message"], "Mission Interrupted. Resume Agent (Step 4 of 12)?");
  EXPECT_EQ(events.payloads("task-dead-letter"),
            (std::vector<nlohmann::json>{{{"reason", "Crashed 3 time(s) — permanently failed."}, {"taskId", "third"}}}));
  auto out = printed();
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"[AGENT] Task fresh recovered at step 0/10 (retry 1/3)",
                                           "[AGENT] Task second recovered at step 4/12 (retry 2/3)",
                                           "[AGENT] Task third → DEAD_LETTER (crashed 3 times)"}));
}

TEST_F(QueueTest, RecoveryAppliesAStoredSearchKeyOverTheBuiltOne) {
  struct Case {
    std::optional<std::string> stored;  // the brave_api_key row
    std::string expected;               // the Orchestrator's key afterwards ("" keyless)
  } cases[] = {
      {std::nullopt, "env-key"},  // no row: the key it was built with stays
      {"", "env-key"},            // empty: the same
      {"stored key", "stored key"},
  };
  for (const auto& c : cases) {
    web_search::Settings settings;
    settings.searxng_instances = {"http://127.0.0.1:1"};
    // A fresh orchestrator for each case, so a key applied in one does not carry over to the next.
    ctx.orchestrator = orchestrator::make_shared_orchestrator(
        platform::shared_runtime().executor(),
        orchestrator::new_orchestrator(std::nullopt, std::string("env-key"), settings).value());
    // Removes the key that an earlier case may have stored.
    ASSERT_TRUE(pool.execute("DELETE FROM config WHERE key = 'brave_api_key'"));
    if (c.stored) ASSERT_TRUE(config::write_config_value(pool, "brave_api_key", *c.stored));
    // The suffix keeps the ids apart: the first two cases expect the same key, and give
    // "left-env-key0" and "left-env-key1".
    add("left-" + c.expected + std::to_string(c.stored.has_value()), "X", "p", "status = 'RUNNING'");
    run_now(agent::recover_interrupted_tasks(ctx));
    // get_if gives null when the client is in another mode, which the next check reports before
    // the key is read.
    const auto* brave = std::get_if<web_search::BraveMode>(&ctx.orchestrator->value.search_client.mode);
    ASSERT_TRUE(brave) << c.expected;
    EXPECT_EQ(brave->key, c.expected);
  }
}

// An execution that records when it ran and how many ran at once.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> started;
  // active is the number running now and most is the highest it has reached.
  int active = 0, most = 0;
  // Pairs a task's id with the number of runs already active when it started.
  std::vector<std::pair<std::string, int>> starts_with_active;

  // Returns a hook that notes the start, sleeps for the given time and notes the end. The lock is
  // held in two short blocks and never across the co_await, since another run must be able to take
  // it during the sleep and the coroutine may resume on a different thread.
  agent::Executor executor(std::chrono::milliseconds work) {
    return [this, work](const agent::TaskQueueContext& c, const agent::ClaimedTask& t,
                        std::shared_ptr<platform::http::CancelToken>) -> asio::awaitable<agent::TaskOutcome> {
      {
        std::lock_guard lock(mu);
        started.push_back(t.id);
        // The run counts itself before the peak is taken, so a lone run gives 1.
        most = std::max(most, ++active);
      }
      co_await c.rt().sleep(work);
      {
        std::lock_guard lock(mu);
        --active;
      }
      co_return "done " + t.id;
    };
  }
  std::vector<std::string> order() {
    std::lock_guard lock(mu);
    return started;
  }
};

TEST_F(QueueTest, ClaimsTwoAtATimeByPriorityThenAgeAndHonoursScheduledAt) {
  Recorder rec;
  // Each task works long enough for the loop to claim the next one meanwhile (its database work is several
  // times slower in the sanitizer build).
  ctx.execute = rec.executor(150ms * test::kSanitizerSlowdown);
  add("low-new", "X", "p", "priority = 1, created_at = '2026-01-01 00:00:02'");
  add("low-old", "X", "p", "priority = 1, created_at = '2026-01-01 00:00:01'");
  add("high", "X", "p", "priority = 5, created_at = '2026-01-01 00:00:03'");
  // The highest priority of all, but due tomorrow, so it must not be picked yet.
  add("later", "X", "p", "priority = 9, scheduled_at = datetime('now', '+1 day')");
  start_loop();
  ASSERT_TRUE(eventually([&] { return count("SELECT COUNT(*) FROM task_queue WHERE status = 'COMPLETED'") == 3; }));
  // Priority decides first: 5 before 1. Of the two rows with priority 1 the older created_at wins,
  // although "low-new" was added first.
  EXPECT_EQ(rec.order(), (std::vector<std::string>{"high", "low-old", "low-new"}));
  EXPECT_EQ(rec.most, 2);
  EXPECT_EQ(status("later"), "PENDING");

  // Due now: claimed on a later cycle.
  ASSERT_TRUE(pool.execute("UPDATE task_queue SET scheduled_at = datetime('now', '-1 second') WHERE id = 'later'"));
  ASSERT_TRUE(eventually([&] { return status("later") == "COMPLETED"; }));
  stop_loop();

  // A completed task has its step set to its maximum, however many steps it took.
  EXPECT_EQ(column("high", "step_index"), column("high", "max_steps"));
  EXPECT_NE(column("high", "completed_at"), "<none>");
  auto completed = events.payloads("task-completed");
  // The three tasks of the first part and "later".
  ASSERT_EQ(completed.size(), 4u);
  // "high" and "low-old" run side by side, so either may end first.
  std::vector<std::string> texts;
  for (const auto& c : completed) texts.push_back(c.dump());
  EXPECT_NE(std::find(texts.begin(), texts.end(), R"({"output":"done high","taskId":"high"})"), texts.end());
  auto out = printed();
  EXPECT_EQ(out[0], "[AGENT] Autonomous Scheduler Loop started.");
  EXPECT_NE(std::find(out.begin(), out.end(), "[AGENT] Task high (X) — step 0/10 retry 0/3"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "[AGENT] Task high COMPLETED"), out.end());
}

TEST_F(QueueTest, TheThirdDueTaskWaitsForBothRunsOfTheCycle) {
  Recorder rec;
  ctx.execute = [&rec](const agent::TaskQueueContext& c, const agent::ClaimedTask& t,
                       std::shared_ptr<platform::http::CancelToken>) -> asio::awaitable<agent::TaskOutcome> {
    {
      std::lock_guard lock(rec.mu);
      // The count is stored before it is raised, so the value excludes the run itself.
      rec.starts_with_active.emplace_back(t.id, rec.active++);
    }
    // "quick" ends some 380 ms before "slow", which leaves a place free for a long while.
    co_await c.rt().sleep(t.id == "slow" ? 400ms : 20ms);
    {
      std::lock_guard lock(rec.mu);
      --rec.active;
    }
    co_return "ok";
  };
  add("slow", "X", "p", "priority = 3");
  add("quick", "X", "p", "priority = 2");
  add("third", "X", "p", "priority = 1");
  start_loop();
  ASSERT_TRUE(eventually([&] { return status("third") == "COMPLETED"; }));
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.starts_with_active.size(), 3u);
  // Had the free place been filled as soon as "quick" ended, "slow" would still be running and the
  // count would be 1.
  EXPECT_EQ(rec.starts_with_active[2], (std::pair<std::string, int>{"third", 0}));  // nothing else was running
}

TEST_F(QueueTest, ALeftoverRunningRowTakesAPlaceUntilTheRecoveryPutsItBack) {
  Recorder rec;
  ctx.execute = rec.executor(100ms);
  add("leftover", "X", "p", "status = 'RUNNING', created_at = '2026-01-01 00:00:00'");
  add("a", "X", "p", "created_at = '2026-01-01 00:00:01'");
  add("b", "X", "p", "created_at = '2026-01-01 00:00:02'");
  ctx.limits.poll_pause = 300ms;
  start_loop();  // no recovery: one place is free
  ASSERT_TRUE(eventually([&] { return status("a") == "COMPLETED"; }));
  // The leftover row counts as one of the two runs allowed, so "a" and "b" cannot run side by
  // side.
  EXPECT_EQ(rec.most, 1);
  stop_loop();

  // With the recovery the leftover is put back before the first claim and runs too.
  ctx.stop->store(false);
  start_loop(true);
  ASSERT_TRUE(eventually([&] { return status("leftover") == "COMPLETED" && status("b") == "COMPLETED"; }));
  // Being put back by the recovery counts as one retry.
  EXPECT_EQ(column("leftover", "retry_count"), "1");
}

// A claim has to check the status again, because a row can change between its selection and its
// own claim.
TEST_F(QueueTest, ARowPausedOrCancelledAfterTheSelectionIsNeverRun) {
  Recorder rec;
  ctx.execute = rec.executor(10ms);
  add("first", "X", "p", "priority = 2");
  add("paused", "X", "p", "priority = 1");
  // Both are selected in one cycle; claiming the first pauses the second before its claim.
  ASSERT_TRUE(pool.execute("CREATE TRIGGER pause_second AFTER UPDATE OF status ON task_queue "
                           "WHEN NEW.id = 'first' AND NEW.status = 'RUNNING' BEGIN "
                           "UPDATE task_queue SET status = 'PAUSED' WHERE id = 'paused'; END"));
  start_loop();
  ASSERT_TRUE(eventually([&] { return status("first") == "COMPLETED"; }));
  // Several polls at the fixture's 20 ms pause, time enough for a wrong claim to show.
  std::this_thread::sleep_for(100ms);
  stop_loop();
  EXPECT_EQ(rec.order(), std::vector<std::string>{"first"});
  EXPECT_EQ(status("paused"), "PAUSED");
  // No start time means that the failed claim left the row untouched.
  EXPECT_EQ(column("paused", "started_at"), "<none>");
}

TEST_F(QueueTest, FailuresAreRetriedThenGivenUpAndTheLimitCountsAsAFailure) {
  // Two failures, then an execution that outlives the limit.
  std::atomic<int> attempt{0};
  ctx.limits.run_limit = 200ms;
  ctx.execute = [&attempt](const agent::TaskQueueContext& c, const agent::ClaimedTask&,
                           std::shared_ptr<platform::http::CancelToken>) -> asio::awaitable<agent::TaskOutcome> {
    // Attempts 1 and 2 fail at once; attempt 3 goes on to sleep for an hour and is cut off after
    // 200 ms.
    if (++attempt < 3) co_return std::unexpected(std::string("boom"));
    co_await c.rt().sleep(std::chrono::hours(1));
    co_return "never";
  };
  add("t", "X", "p");
  start_loop();
  ASSERT_TRUE(eventually([&] { return status("t") == "DEAD_LETTER"; }, 20s));
  stop_loop();
  EXPECT_EQ(attempt.load(), 3);
  EXPECT_EQ(column("t", "retry_count"), "3");
  // The text is fixed and says 60s whatever run_limit is.
  EXPECT_EQ(column("t", "error_msg"), "Tool timeout (60s exceeded)");
  EXPECT_EQ(column("t", "dead_letter_reason"), "Failed after 3 attempt(s): Tool timeout (60s exceeded)");
  EXPECT_EQ(events.payloads("task-dead-letter"),
            (std::vector<nlohmann::json>{{{"error", "Tool timeout (60s exceeded)"},
                                          {"reason", "Failed after 3 attempt(s): Tool timeout (60s exceeded)"},
                                          {"taskId", "t"}}}));
  EXPECT_EQ(events.count("task-completed"), 0u);
  auto out = printed();
  // The number printed at a start is the count of failures so far: 0/3, then 1/3. The third
  // failure has no PENDING line and leads straight to DEAD_LETTER.
  for (const char* l : {"[AGENT] Task t (X) — step 0/10 retry 0/3", "[AGENT] Task t → PENDING retry 1/3: boom",
                        "[AGENT] Task t (X) — step 0/10 retry 1/3", "[AGENT] Task t → PENDING retry 2/3: boom",
                        "[AGENT] Task t → DEAD_LETTER after 3 retries"})
    EXPECT_NE(std::find(out.begin(), out.end(), l), out.end()) << l;
}

TEST_F(QueueTest, BlockingWorkPastTheLimitFailsTheTaskAndTheQueueGoesOn) {
  // The blocking work of "stuck": either it never looks at the token (held until the test releases it)
  // or it watches the token (ends once told to, before its row moves on).
  struct Case {
    bool watches_token;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.watches_token ? "watches the token" : "ignores the token");
    auto release = std::make_shared<std::latch>(1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The count of this pointer shows when the last copy of the hook is gone, including the one
    // kept by an execution the scheduler has given up on.
    auto alive = std::make_shared<int>(0);  // held by every copy of the execution hook
    const std::weak_ptr<int> hook = alive;
    const bool watches = c.watches_token;
    ctx.limits.run_limit = 300ms;
    // One attempt makes the first time-out final, and one run at a time makes "later" depend on
    // the place that "stuck" holds.
    ctx.limits.max_attempts = 1;
    ctx.limits.max_runs = 1;
    ctx.execute = [release, ended, alive, watches](const agent::TaskQueueContext& qc, const agent::ClaimedTask& t,
                                                   std::shared_ptr<platform::http::CancelToken> cancel)
        -> asio::awaitable<agent::TaskOutcome> {
      if (t.id != "stuck") co_return "done " + t.id;
      // The blocking work refers to the coroutine's variables; they stay alive because the
      // coroutine is suspended here until the work returns.
      co_await qc.rt().run_blocking([&] {
        if (watches) {
          while (!cancel->cancelled()) std::this_thread::sleep_for(5ms);
        } else {
          release->wait();
        }
        ended->store(true);
      });
      co_return "late";
    };
    // Whatever happens below, the stuck work is released and has ended before the test's objects go.
    struct OnExit {
      std::function<void()> f;
      ~OnExit() { f(); }
    } teardown{[&] {
      // The latch starts at one and must not be counted below zero, so it is asked first whether
      // it is already open.
      if (!release->try_wait()) release->count_down();
      stop_loop();
      // The context holds a copy of the hook as well, so the pointer could not expire while this
      // one is set.
      ctx.execute = nullptr;
      EXPECT_TRUE(eventually([&] { return hook.expired(); })) << "the abandoned execution never ended";
    }};
    // Drops the test's own reference, so that only copies of the hook keep the pointer alive.
    alive.reset();

    // The second pass uses the same ids, so the rows of the first have to go.
    ASSERT_TRUE(pool.execute("DELETE FROM task_queue"));
    events.clear();
    add("stuck", "X", "p", "priority = 2");
    add("later", "X", "p", "priority = 1");
    // The stop at the end of the first pass left the flag set.
    ctx.stop->store(false);
    start_loop();
    ASSERT_TRUE(eventually([&] { return status("later") == "COMPLETED"; }, 20s));
    EXPECT_EQ(status("stuck"), "DEAD_LETTER");
    EXPECT_EQ(column("stuck", "error_msg"), "Tool timeout (60s exceeded)");
    EXPECT_EQ(column("stuck", "dead_letter_reason"), "Failed after 1 attempt(s): Tool timeout (60s exceeded)");
    // Work that watches the token is over before its row moves on; stuck work is still stuck.
    EXPECT_EQ(ended->load(), watches);

    release->count_down();
    stop_loop();
    ctx.execute = nullptr;
    ASSERT_TRUE(eventually([&] { return hook.expired(); })) << "the abandoned execution never ended";
    EXPECT_TRUE(ended->load());
    // The late outcome is dropped: the row is as the limit left it.
    EXPECT_EQ(status("stuck"), "DEAD_LETTER");
    EXPECT_EQ(column("stuck", "error_msg"), "Tool timeout (60s exceeded)");
    // "stuck" returned "late" after its row was settled, so no completion is announced for it.
    EXPECT_EQ(events.payloads("task-completed"),
              (std::vector<nlohmann::json>{{{"output", "done later"}, {"taskId", "later"}}}));
  }
}

TEST_F(QueueTest, OtherTypesAreRoutedAndAPlanningPauseStaysPaused) {
  add("other", "translate", "hello");
  add("planning-pause", "X", "goal");
  auto o = orchestrator::new_orchestrator(std::nullopt, std::nullopt);
  ASSERT_TRUE(o);
  o->sensor_root = home_.path() / "no-sensors";
  ctx.orchestrator = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*o));
  // The hook plays the pause itself for one id and hands the other to the real execution.
  ctx.execute = [](const agent::TaskQueueContext& c, const agent::ClaimedTask& t,
                   std::shared_ptr<platform::http::CancelToken> cancel) -> asio::awaitable<agent::TaskOutcome> {
    if (t.id == "planning-pause") {
      (void)c.pool.execute("UPDATE task_queue SET status = 'PAUSED', step_index = 10 WHERE id = ?1", {t.id});
      // A pause comes back as a plain result, like a success, after the row was set to PAUSED. The
      // scheduler must not turn such a row into COMPLETED.
      co_return "PAUSED: reached step limit (10/10)";
    }
    auto op = agent::execute_task(c, t, std::move(cancel));
    co_return co_await std::move(op);
  };
  start_loop();
  ASSERT_TRUE(eventually([&] { return status("other") == "COMPLETED"; }));
  stop_loop();
  EXPECT_EQ(column("other", "payload"), "hello");
  EXPECT_EQ(column("other", "progress"), R"({"intent":"Chat","model":"llama3.1:8b","step":2})");
  // One event for two finished runs: the paused one is not announced as completed.
  EXPECT_EQ(events.payloads("task-completed"),
            (std::vector<nlohmann::json>{{{"output", "llama3.1:8b"}, {"taskId", "other"}}}));
  EXPECT_EQ(status("planning-pause"), "PAUSED");
  // Still the value the hook wrote.
  EXPECT_EQ(column("planning-pause", "step_index"), "10");
}

}  // namespace
}  // namespace zembra
