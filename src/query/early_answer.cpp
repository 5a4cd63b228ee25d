/*
 * Stores a question and its answer as two chat rows in one transaction, builds a JSON reply with
 * an empty citation list, and measures elapsed time in whole milliseconds. The functions do not
 * call each other and share no state.
 */
#include "query/early_answer.h"

#include <chrono>

#include "records/json_writer.h"

namespace zembra::query::pipeline {

Result<void> store_message_pair(const db::DbPool& pool, StoredMessage user, StoredMessage assistant,
                                std::string_view session_id) {
  auto conn = pool.acquire();
  if (!conn) return fail(conn.error().message);
  // Declared after conn, so tx is destroyed first, while its connection is still held.
  auto tx = db::Transaction::begin(conn->connection());
  if (!tx) return fail(tx.error().message);
  constexpr std::string_view kUserRow =
      "INSERT INTO chat_messages (role, content, model_used, session_id) VALUES ('user', ?1, ?2, ?3)";
  constexpr std::string_view kAssistantRow =
      "INSERT INTO chat_messages (role, content, model_used, session_id) VALUES ('assistant', ?1, ?2, ?3)";
  if (auto r = (*conn)->execute(kUserRow, {user.content, user.model_used, session_id}); !r)
    return fail(r.error().message);
  if (auto r = (*conn)->execute(kAssistantRow, {assistant.content, assistant.model_used, session_id}); !r)
    return fail(r.error().message);
  // Reached only when both inserts succeeded, so a question is not committed without its answer.
  if (auto r = tx->commit(); !r) return fail(r.error().message);
  return {};
}

std::string early_answer_json(std::string_view answer) {
  std::string out;
  records::JsonWriter w(out);
  w.begin_object();
  w.key("citations");
  w.begin_array();
  w.end_array();
  w.key("response");
  w.string(answer);
  w.end_object();
  return out;
}

std::int64_t elapsed_ms_since(const platform::Clock& clock, platform::Clock::SteadyTime started_at) {
  const auto d = clock.steady_now() - started_at;
  // A start time later than the clock's present reading counts as 0, never negative.
  if (d.count() < 0) return 0;
  // The cast drops the fraction: 1999 microseconds give 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace zembra::query::pipeline
