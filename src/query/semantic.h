#pragma once
// The semantic memory: lasting facts about the user pulled out of recent conversation by the local
// language-model server and kept in agent_facts, one row per (category, key). Also the session-memory
// task that the chat turn spawns after storing a turn: the session summary first, then the facts.
//
//   auto job = query::semantic::spawn_memory_task(session_id, pool);   // never waited for
//   job->abort();                                                       // a newer question preempts it
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "preempt/preempt.h"
#include "query/memory_options.h"

namespace zembra::query::semantic {

// The first `n` bytes of the text (moved back to a character boundary), or all of it when shorter.
std::string_view str_prefix(std::string_view text, std::size_t n);

// The memory task's body: maybe_summarise_session to its end, then, when the session holds at least 6
// messages and a multiple of 8, the facts of its 20 newest messages upserted into agent_facts. Reports
// nothing; every failure ends it silently or with its one log line.
asio::awaitable<void> extract_agent_facts(std::string session_id, db::DbPool pool, MemoryOptions options = {});

class MemoryTask;

// Starts extract_agent_facts on the shared runtime with its own abort switch (options.cancel is replaced).
std::shared_ptr<MemoryTask> spawn_memory_task(std::string session_id, db::DbPool pool, MemoryOptions options = {});

// A running memory task: abort() ends its current wait (a request within ~50 ms) and it writes nothing
// afterwards; finished() once it has ended either way.
class MemoryTask final : public preempt::Abortable {
 public:
  void abort() override { cancel_.cancel(); }
  bool aborted() const { return cancel_.cancelled(); }
  bool finished() const override { return finished_.load(); }

 private:
  friend std::shared_ptr<MemoryTask> spawn_memory_task(std::string, db::DbPool, MemoryOptions);
  platform::http::CancelToken cancel_;
  std::atomic<bool> finished_{false};
};

}  // namespace zembra::query::semantic
