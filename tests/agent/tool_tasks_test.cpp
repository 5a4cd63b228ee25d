// The agent's fs_read, python_exec and routing tasks on a real database, with a temporary folder tree
// (symbolic links included) and the program's own readable-path check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <fstream>

#include <fmt/format.h>

#include "agent/execute.h"
#include "agent/queue_fixture.h"
#include "governor/file_guard.h"
#include "orchestrator/orchestrator.h"
#include "platform/paths.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;

// Runs single agent tasks by calling execute_task directly, with a task built by hand in place of
// one claimed from the queue, and compares the result text or "ERR:" plus the error. SetUp puts an
// orchestrator and the real readable-path check into ctx. Tests then write files below the
// temporary home and add folders to indexed_folders, which sets the boundary for fs_read. Every
// run uses the row t1, so progress and step_index show the last run that wrote them, and the order
// of calls within a test matters.
class ToolTasks : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    auto o = orchestrator::new_orchestrator(platform::paths::app_data_dir(), std::nullopt);
    ASSERT_TRUE(o);
    // Nothing here creates this folder, so no readings of the host are found under it. It must be
    // set before the move below hands the orchestrator over.
    o->sensor_root = home_.path() / "no-sensors";
    ctx.orchestrator = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*o));
    ctx.check_readable_path = [](std::string_view p) { return governor::check_readable_path(p); };
  }
  std::string run(const std::string& type, std::optional<std::string> payload, std::int64_t max_steps = 10) {
    agent::ClaimedTask t{"t1", type, std::move(payload), 0, max_steps, 0};
    // The first run makes the row; later ones keep it with its first task_type and any progress.
    // The type that counts is the one in t. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(pool.execute("INSERT OR IGNORE INTO task_queue (id, task_type) VALUES ('t1', ?1)", {type}));
    auto op = agent::execute_task(ctx, t, std::make_shared<platform::http::CancelToken>());
    // The coroutine runs on the shared runtime while get blocks the test thread until it ends; an
    // exception thrown inside comes out of get.
    auto r = asio::co_spawn(platform::shared_runtime().executor(), std::move(op), asio::use_future).get();
    return r ? *r : "ERR:" + r.error();
  }
  fs::path write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string progress() { return column("t1", "progress"); }
};

TEST_F(ToolTasks, FsReadIsConfinedToTheIndexedFolders) {
  const fs::path root = home_.path() / "tree";
  const fs::path vault = root / "vault";
  write(vault / "a.txt", "hello");
  // The limit is 1,000,000 bytes, not 1,048,576: this file just fits and the next is one byte
  // over.
  write(vault / "exact.txt", std::string(1'000'000, 'x'));
  write(vault / "over.txt", std::string(1'000'001, 'x'));
  write(vault / "bad.txt", "ok\xff");
  fs::create_directories(vault / "sub");
  ASSERT_EQ(::mkfifo((vault / "pipe.txt").c_str(), 0600), 0);  // no writer: opening it would wait for one
  // The folder name begins with "vault", so comparing paths as plain text prefixes would wrongly
  // let this file in.
  write(root / "vault2" / "f.txt", "sibling");
  write(root / "outside" / "secret.txt", "secret");
  fs::create_symlink(root / "outside" / "secret.txt", vault / "link_out.txt");
  fs::create_symlink(vault / "a.txt", root / "outside" / "link_in.txt");

  // No folder is indexed yet, so getting this text and not the boundary error shows that the
  // payload is checked first.
  EXPECT_EQ(run("fs_read", "  "), "ERR:TOOL_ERR: fs_read requires a file path in payload");
  EXPECT_EQ(run("fs_read", std::nullopt), "ERR:TOOL_ERR: fs_read requires a file path in payload");
  EXPECT_EQ(run("fs_read", (vault / "a.txt").string()), "ERR:TOOL_ERR: fs_read vault boundary not configured");

  // Only a folder that no longer exists: the path resolves first, then the root fails.
  ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {(root / "gone").string()}));
  EXPECT_EQ(run("fs_read", (vault / "a.txt").string()),
            "ERR:TOOL_ERR: fs_read cannot resolve vault root: No such file or directory");
  EXPECT_EQ(run("fs_read", (vault / "nope.txt").string()),
            "ERR:TOOL_ERR: fs_read cannot resolve path '" + (vault / "nope.txt").string() + "': No such file or directory");
  // The missing folder stays in the table, so the successful reads below show that one
  // unresolvable root does not spoil the others. The trailing slash must make no difference
  // either.
  ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {vault.string() + "/"}));

  const std::string blocked = "ERR:TOOL_ERR: fs_read path traversal blocked — '{}' is outside vault boundary";
  // The format text is a variable, which fmt accepts only through runtime. The message names the
  // path as it was asked for, not where it resolves to.
  auto blocked_for = [&](const fs::path& p) { return fmt::format(fmt::runtime(blocked), p.string()); };
  struct Case {
    fs::path path;
    std::string want;
  };
  const Case cases[] = {
      {vault / "a.txt", "hello"},
      {vault / "sub" / ".." / "a.txt", "hello"},
      {root / "outside" / "link_in.txt", "hello"},  // a link from outside to a file inside
      {vault / "exact.txt", std::string(1'000'000, 'x')},
      {vault / "over.txt", "ERR:TOOL_ERR: fs_read file exceeds 1MB read limit"},
      {vault / "bad.txt", "ERR:TOOL_ERR: fs_read cannot read file: invalid utf-8 sequence of 1 bytes from index 2"},
      {vault / "sub", "ERR:TOOL_ERR: fs_read cannot read file: Is a directory"},
      {vault / "pipe.txt", "ERR:TOOL_ERR: fs_read cannot read file: not a regular file"},
      {vault / "link_out.txt", blocked_for(vault / "link_out.txt")},
      {root / "vault2" / "f.txt", blocked_for(root / "vault2" / "f.txt")},
      {vault / ".." / "outside" / "secret.txt", blocked_for(vault / ".." / "outside" / "secret.txt")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const std::string got = run("fs_read", c.path.string());
    EXPECT_EQ(got.size(), c.want.size());
    // EXPECT_TRUE with a short excerpt keeps a mismatch in the million-character case from filling
    // the test output.
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
  }
  // Blanks around the path are trimmed; the texts name the path as trimmed.
  EXPECT_EQ(run("fs_read", " " + (vault / "a.txt").string() + "\n"), "hello");
  auto out = printed();
  EXPECT_NE(std::find(out.begin(), out.end(), "[TOOL:fs_read] task=t1 bytes_read=5"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "[TOOL:fs_read] task=t1 path=" + fs::canonical(vault / "a.txt").string()), out.end());
  // A refused path is logged as requested, a permitted one in its resolved form.
  EXPECT_NE(std::find(out.begin(), out.end(), "[TOOL:fs_read] BLOCKED task=t1 path=" + (vault / "link_out.txt").string()), out.end());
  EXPECT_EQ(progress(), "<none>");  // fs_read writes no progress
}

TEST_F(ToolTasks, AnIndexedHomeFolderDoesNotOpenTheProgramsSecrets) {
  const fs::path escrow = write(platform::paths::app_data_dir() / "vault-key.escrow", "{}");
  const fs::path backend = write(platform::paths::backend_data_dir() / ".jwt_secret", "s");
  const fs::path note = write(home_.path() / "notes" / "n.txt", "mine");
  // All the files here now lie inside the boundary, so the refusals come from the readable-path
  // check. They use the same text as a path outside, and the ordinary note must still be readable.
  ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {home_.path().string()}));
  EXPECT_EQ(run("fs_read", note.string()), "mine");
  for (const fs::path& p : {escrow, backend, db_path()})
    EXPECT_EQ(run("fs_read", p.string()),
              "ERR:TOOL_ERR: fs_read path traversal blocked — '" + p.string() + "' is outside vault boundary");
}

TEST_F(ToolTasks, PythonExecChecksThenRefusesAndRoutingNamesTheModel) {
  EXPECT_EQ(run("python_exec", ""), "ERR:TOOL_ERR: python_exec requires code in payload");
  EXPECT_EQ(run("python_exec", std::nullopt), "ERR:TOOL_ERR: python_exec requires code in payload");
  EXPECT_EQ(progress(), "<none>");
  EXPECT_EQ(run("python_exec", " print(1) "), "ERR:PYTHON_EXEC: Python execution is not available in this build");
  // The length is that of the untrimmed payload: 8 characters of code and 2 spaces. Progress is
  // saved even though the task then fails.
  EXPECT_EQ(progress(), R"({"code_len":10,"step":1})");
  EXPECT_EQ(column("t1", "step_index"), "1");
  // Just one event is expected, since the two runs without code stopped before reporting a step.
  EXPECT_EQ(events.payloads("task-progress"), (std::vector<nlohmann::json>{{{"maxSteps", 10}, {"step", 1}, {"taskId", "t1"}}}));

  // Another letter case of a known type is routed.
  EXPECT_EQ(run("Python_Exec", "who are you"), "GROUND_TRUTH_INJECTION");
  // Routing overwrites the progress that python_exec left in the same row.
  EXPECT_EQ(progress(), R"({"intent":"GroundTruth","model":"GROUND_TRUTH_INJECTION","step":2})");
  EXPECT_EQ(column("t1", "step_index"), "2");
  EXPECT_EQ(run("summarise", std::nullopt), "llama3.1:8b");
  EXPECT_EQ(run("anything", "latest news about the stock market today"), "llama3.1:8b");
  EXPECT_EQ(progress(), R"({"intent":"Search","model":"llama3.1:8b","step":2})");

  // Without a vault root the Python task stops before its progress.
  auto o = orchestrator::new_orchestrator(std::nullopt, std::nullopt);
  ASSERT_TRUE(o);
  ctx.orchestrator = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*o));
  // The code is not empty, so the first check passes and the missing root is what stops the task.
  EXPECT_EQ(run("python_exec", "x"), "ERR:TOOL_ERR: vault_root not configured");
}

}  // namespace
}  // namespace zembra
