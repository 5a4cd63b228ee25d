/*
 * These coroutines carry out file-read, Python and routing tasks, each giving either an output
 * text or an error text. Each checks its payload or the Orchestrator before any work, then moves
 * database and file access to run_blocking so the event loop is not held up. The Orchestrator is
 * reached only under its lock, in short scopes that copy out what is needed. The cancel token is
 * looked at after the waits, so a stop request takes effect between steps and not inside one.
 * Blocking lambdas capture locals by reference, which is why they are awaited before the coroutine
 * goes on.
 */
#include "agent/tool_tasks.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/tasks.h"
#include "platform/files.h"
#include "python_exec/python_exec.h"
#include "util/utf8.h"

namespace zembra::agent {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;

// Invalid UTF-8 in the record is replaced, because the default dump would throw on it. The row is
// written before the event goes out, so a listener that reads it then finds the new step unless
// the write failed.
void progress(const TaskQueueContext& ctx, const ClaimedTask& task, const nlohmann::json& record, std::int64_t step) {
  save_task_progress(ctx.pool, task.id, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), step);
  ctx.emit("task-progress", {{"maxSteps", task.max_steps}, {"step", step}, {"taskId", task.id}});
}

// `path` lies inside `root`, compared component by component (both canonical).
bool inside(const fs::path& path, const fs::path& root) {
  // With root /vault/notes, the path /vault/notes/a.md matches, while /vault/notes2/a.md fails at
  // the component notes2 although the text has the same prefix. The root itself counts as inside.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    // Running out of path first means it is a parent of the root, not something in it. The end
    // test must precede the dereference.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<fs::path> vault_root(const orchestrator::Orchestrator& o) { return o.vault_root; }

}  // namespace

std::string fs_read_path_error(std::string_view path, std::string_view error) {
  return fmt::format("TOOL_ERR: fs_read cannot resolve path '{}': {}", path, error);
}
std::string fs_read_root_error(std::string_view error) {
  return fmt::format("TOOL_ERR: fs_read cannot resolve vault root: {}", error);
}
std::string fs_read_file_error(std::string_view error) { return fmt::format("TOOL_ERR: fs_read cannot read file: {}", error); }

// All the file work happens in one blocking step: load the folders, resolve the path, check it
// against them, then read. Cancellation is tested only after that step has ended.
asio::awaitable<TaskOutcome> fs_read_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<http::CancelToken> cancel) {
  const std::string requested(utf8::trim(task.payload.value_or("")));
  if (requested.empty()) co_return std::unexpected("TOOL_ERR: fs_read requires a file path in payload");
  auto work = ctx.rt().run_blocking([&]() -> TaskOutcome {
    // The boundary is the user's indexed vault folders (never the whole application data folder, which
    // holds the key escrow and the backend's secrets).
    auto rows = ctx.pool.query("SELECT path FROM indexed_folders ORDER BY path ASC");
    // A failed query and an empty folder list are both refusals, so without a known boundary
    // nothing is read.
    if (!rows || rows->empty()) return std::unexpected("TOOL_ERR: fs_read vault boundary not configured");

    std::error_code ec;
    // Resolving first removes `..` and symbolic links, so /vault/../etc/x is judged as /etc/x. It
    // also requires the file to exist, so a missing file ends here with the resolve error.
    const fs::path canonical = fs::canonical(fs::path(requested), ec);
    if (ec) return std::unexpected(fs_read_path_error(requested, ec.message()));

    std::vector<fs::path> roots;
    std::string root_error;
    for (const db::Row& r : *rows) {
      if (!r[0].is_text()) continue;
      std::error_code rec;
      fs::path root = fs::canonical(fs::path(r[0].as_text()), rec);
      if (rec) root_error = rec.message();  // a folder that no longer resolves is skipped
      else roots.push_back(std::move(root));
    }
    // One unresolvable folder does not block reads in the others. Only when none is left does the
    // last resolve error get reported, or the fixed text if no row held a text path.
    if (roots.empty()) return std::unexpected(fs_read_root_error(root_error.empty() ? "no usable folder" : root_error));

    bool within = false;
    // Lying inside any one of the folders is enough.
    for (const fs::path& root : roots) within = within || inside(canonical, root);
    // The optional check can only narrow the result: it is asked about paths already inside a
    // folder and cannot admit one outside.
    if (within && ctx.check_readable_path) within = ctx.check_readable_path(canonical.string()).has_value();
    if (!within) {
      ctx.line(fmt::format("[TOOL:fs_read] BLOCKED task={} path={}", task.id, requested));
      return std::unexpected(
          fmt::format("TOOL_ERR: fs_read path traversal blocked — '{}' is outside vault boundary", requested));
    }

    ctx.line(fmt::format("[TOOL:fs_read] task={} path={}", task.id, canonical.string()));
    // Opened without blocking and read only when it is a regular file: a FIFO or a device never holds the
    // task, and nothing past the limit is read.
    auto text = platform::read_regular_file(canonical, kFsReadLimit);
    if (!text && text.error().kind == platform::FileReadError::TooLarge)
      return std::unexpected("TOOL_ERR: fs_read file exceeds 1MB read limit");
    if (!text) return std::unexpected(fs_read_file_error(text.error().message));
    // The output is handed on as text, so a file that is not valid UTF-8 is an error rather than
    // being altered.
    if (auto bad = utf8::error_text(*text)) return std::unexpected(fs_read_file_error(*bad));
    ctx.line(fmt::format("[TOOL:fs_read] task={} bytes_read={}", task.id, text->size()));
    return std::move(*text);
  });
  auto outcome = co_await std::move(work);
  // A cancelled run reports "cancelled" even when the read succeeded, and its text is dropped.
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  co_return outcome;
}

// No code is run: a task that passes the checks records step 1 and then ends with the
// not-available error.
asio::awaitable<TaskOutcome> python_exec_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                              std::shared_ptr<http::CancelToken> cancel) {
  // The payload is not trimmed, so code made only of spaces passes the empty check.
  const std::string code = task.payload.value_or("");
  if (code.empty()) co_return std::unexpected("TOOL_ERR: python_exec requires code in payload");
  std::optional<fs::path> root;
  if (ctx.orchestrator) {
    auto lock = ctx.orchestrator->lock.lock();
    auto guard = co_await std::move(lock);
    // Copied under the lock and used after it is released; only its presence matters here.
    root = vault_root(ctx.orchestrator->value);
  }
  if (!root) co_return std::unexpected("TOOL_ERR: vault_root not configured");
  // The progress record holds the length of the code, not the code itself.
  auto save = ctx.rt().run_blocking([&] { progress(ctx, task, {{"code_len", code.size()}, {"step", 1}}, 1); });
  co_await std::move(save);
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  co_return std::unexpected(std::string(python_exec::kNotAvailable));
}

// Classification and model choice take the lock separately, so other users of the Orchestrator can
// get in between and a cancellation is noticed before the second part.
asio::awaitable<TaskOutcome> routing_task(const TaskQueueContext& ctx, const ClaimedTask& task,
                                          std::shared_ptr<http::CancelToken> cancel) {
  if (!ctx.orchestrator) co_return std::unexpected("ORCHESTRATOR: not available");
  const std::string text = task.payload.value_or("");
  query::QueryIntent intent;
  {
    // The guard lives until the closing brace, so the lock is free again before the cancel check
    // and the progress write.
    auto lock = ctx.orchestrator->lock.lock();
    auto guard = co_await std::move(lock);
    intent = orchestrator::classify_intent(ctx.orchestrator->value, text);
  }
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  std::string model;
  {
    auto lock = ctx.orchestrator->lock.lock();
    auto guard = co_await std::move(lock);
    model = orchestrator::select_model(ctx.orchestrator->value, intent);
  }
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  // Both results are saved together as step 2; this function writes no separate record for the
  // classification.
  auto save = ctx.rt().run_blocking([&] {
    progress(ctx, task, {{"intent", std::string(query::intent_name(intent))}, {"model", model}, {"step", 2}}, 2);
  });
  co_await std::move(save);
  if (cancel->cancelled()) co_return std::unexpected("cancelled");
  co_return model;
}

}  // namespace zembra::agent
