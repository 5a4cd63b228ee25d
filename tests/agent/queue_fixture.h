/*
 * Gives each test an open task database and a context wired to it, and starts and stops the
 * scheduler loop on the shared runtime. Tests add rows, run the loop or a single coroutine with
 * ctx, then read back columns, events and printed lines. Limits and the execution hook have to be
 * set in ctx before start_loop(), which hands the context to the loop.
 */
#pragma once
// A real database, a recording event sink and the printed "[AGENT]" lines, for the scheduler, the runs
// and the task executions; the queue's pause and run limit shortened so a test takes seconds.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agent/context.h"
#include "agent/scheduler.h"
#include "db/db_fixture.h"
#include "embed/tests_async.h"

namespace zembra::test {

class QueueTest : public DbTest {
 protected:
  void SetUp() override {
    pool = open();
    ctx.pool = pool;
    ctx.events = &events;
    ctx.print = [this](const std::string& l) {
      std::lock_guard lock(lines_mu);
      lines.push_back(l);
    };
    ctx.limits.poll_pause = std::chrono::milliseconds(20);
    ctx.limits.run_limit = std::chrono::milliseconds(2000);
    ctx.stop = std::make_shared<std::atomic<bool>>(false);
  }
  void TearDown() override {
    // The loop uses the pool, so it has to end before the pool closes.
    stop_loop();
    pool.close();
  }

  // Inserts a task row; `extra` is more "column = value" settings applied afterwards.
  std::string add(const std::string& id, const std::string& type, const std::optional<std::string>& payload,
                  const std::string& extra = "") {
    EXPECT_TRUE(pool.execute("INSERT INTO task_queue (id, task_type, payload) VALUES (?1, ?2, ?3)", {id, type, payload}));
    // The settings are pasted into the SQL as they stand, so text values need their own quotes.
    const bool changed = extra.empty() || pool.execute("UPDATE task_queue SET " + extra + " WHERE id = ?1", {id});
    EXPECT_TRUE(changed) << extra;
    return id;
  }
  std::string column(const std::string& id, const std::string& col) {
    auto v = pool.query_value("SELECT " + col + " FROM task_queue WHERE id = ?1", {id});
    return (v && *v && !(*v)->is_null()) ? (*v)->as_text() : "<none>";
  }
  std::string status(const std::string& id) { return column(id, "status"); }
  std::int64_t count(const std::string& sql) { return (*pool.query_value(sql))->as_int(); }

  // Waits (at most `limit`) until `done` holds.
  template <class F>
  bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return test::eventually(done, limit, std::chrono::milliseconds(10));
  }

  void start_loop(bool with_recovery = false) {
    auto& rt = platform::shared_runtime();
    std::shared_ptr<agent::RecoveryGate> gate;
    if (with_recovery) {
      gate = std::make_shared<agent::RecoveryGate>(rt.executor());
      rt.spawn([c = ctx, gate]() -> asio::awaitable<void> {
        auto op = agent::recover_interrupted_tasks(c, gate);
        co_await std::move(op);
      });
    }
    // Without recovery the gate is null and the loop does not wait for one.
    loop_ = asio::co_spawn(rt.executor(), agent::run_scheduler_loop(ctx, gate), asio::use_future);
  }
  void stop_loop() {
    // Makes a second call harmless, such as TearDown after a test's own stop.
    if (!loop_.valid()) return;
    // The flag stays set: a test that starts the loop again must clear it first.
    ctx.stop->store(true);
    loop_.wait_for(std::chrono::seconds(60));
    loop_ = {};
  }

  std::vector<std::string> printed() {
    std::lock_guard lock(lines_mu);
    return lines;
  }

  db::DbPool pool;
  platform::RecordingEventSink events;
  agent::TaskQueueContext ctx;
  std::mutex lines_mu;
  std::vector<std::string> lines;

 private:
  std::future<void> loop_;
};

}  // namespace zembra::test
