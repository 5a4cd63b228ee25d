// Chat history benchmark: the session list, the archived list and the whole history over 20,000 messages
// in 400 sessions of an encrypted database, through the chat commands (pool, row readers, JSON reply
// text) and, as the baseline, the same statements stepped directly through the SQLite API on the same
// file. Also the bare statements on a copy with an index on chat_messages(session_id), for planning.
// The last figure is the ratio of the commands to the baseline (target: at most 1.2).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_folder.h"
#include "chat/commands.h"
#include "db/database.h"
#include "platform/credential_store.h"
#include "smoke.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

const int kSessions = bench::sized(400, 20);
const int kMessages = bench::sized(20'000, 200);

// Messages of 400 sessions over the last 30 days, as the chat turn writes them, and metadata for a
// quarter of them (types, pins, names, archive flags).
bool fill(db::Connection& c) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> session(0, kSessions - 1);
  std::uniform_int_distribution<int> age(0, 30 * 24 * 3600);
  std::uniform_int_distribution<int> words(5, 60);
  if (!c.exec("BEGIN")) return false;
  auto st = c.prepare(
      "INSERT INTO chat_messages (session_id, role, content, model_used, citations_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now', ?6))");
  if (!st) return false;
  for (int i = 0; i < kMessages; ++i) {
    const bool user = i % 2 == 0;
    std::string text;
    for (int w = words(rng); w > 0; --w) text += "word ";
    st->bind(1, fmt::format("session-{:04}", session(rng)));
    st->bind(2, user ? "user" : "assistant");
    st->bind(3, text);
    st->bind(4, user ? db::Value() : db::Value("qwen2.5:3b"));
    st->bind(5, user ? db::Value() : db::Value(R"([{"title":"Q3 report","path":"/vault/q3.pdf"}])"));
    st->bind(6, fmt::format("-{} seconds", age(rng)));
    if (!st->run()) return false;
    st->reset();
  }
  for (int s = 0; s < kSessions; s += 4) {
    if (!c.execute("INSERT INTO chat_session_meta (session_id, name, is_pinned, is_archived, session_type) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   {fmt::format("session-{:04}", s), s % 8 == 0 ? db::Value("Named") : db::Value(), s % 40 == 0,
                    s % 12 == 0, s % 3 == 0 ? "knowledge" : "chat"}))
      return false;
  }
  return static_cast<bool>(c.exec("COMMIT"));
}

// Steps a statement to its end reading every column as the row readers do (text or integer).
void step_all(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "prepare failed: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (sqlite3_column_type(st, i) == SQLITE_INTEGER) bytes += static_cast<std::size_t>(sqlite3_column_int64(st, i));
      else bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, i)) + (sqlite3_column_text(st, i) ? 1 : 0);
    }
  }
  sqlite3_finalize(st);
  if (bytes == 0) std::fprintf(stderr, "no rows\n");
}

}  // namespace

int main() {
  bench::BenchFolder f;
  auto pool = bench::open_db(f);
  if (!pool) return 1;
  {
    auto c = pool->acquire();
    if (!c || !fill(**c)) {
      std::fprintf(stderr, "fill failed\n");
      return 1;
    }
  }

  // The baseline connection: the same file and key, no pool, no readers.
  auto raw = db::Connection::open((f.folders.app_data_dir / "zembra.db").string());
  if (!raw || !raw->exec(db::connection_settings_sql(db::read_vault_key()))) return 1;

  const std::string sessions_sql =
      "SELECT m.session_id, COALESCE(meta.name, (SELECT content FROM chat_messages WHERE COALESCE(session_id, "
      "'default') = COALESCE(m.session_id, 'default') AND role = 'user' ORDER BY created_at ASC LIMIT 1)) AS title, "
      "COUNT(*) AS msg_count, MAX(datetime(m.created_at)) AS ts, COALESCE(meta.is_pinned, 0) AS is_pinned, "
      "LOWER(COALESCE(meta.session_type, 'chat')) AS session_type FROM chat_messages m LEFT JOIN chat_session_meta "
      "meta ON COALESCE(m.session_id, 'default') = meta.session_id WHERE COALESCE(meta.is_archived, 0) = 0 GROUP BY "
      "COALESCE(m.session_id, 'default') ORDER BY COALESCE(meta.is_pinned, 0) DESC, ts DESC LIMIT 50";
  const std::string archived_sql =
      "SELECT m.session_id, COALESCE(meta.name, (SELECT content FROM chat_messages WHERE COALESCE(session_id, "
      "'default') = COALESCE(m.session_id, 'default') AND role = 'user' ORDER BY created_at ASC LIMIT 1)) AS title, "
      "COUNT(*) AS msg_count, MAX(datetime(m.created_at)) AS ts FROM chat_messages m INNER JOIN chat_session_meta "
      "meta ON COALESCE(m.session_id, 'default') = meta.session_id WHERE meta.is_archived = 1 GROUP BY "
      "COALESCE(m.session_id, 'default') ORDER BY ts DESC LIMIT 200";
  const std::string history_sql =
      "SELECT role, content, model_used, is_archived, datetime(created_at) as timestamp FROM chat_messages ORDER BY "
      "created_at ASC";
  const std::string mark_sql =
      "UPDATE chat_messages SET is_archived = TRUE WHERE is_archived = FALSE AND created_at < datetime('now', "
      "'-7 days')";

  auto reply_text = [](const Result<nlohmann::json>& r) {
    if (!r) {
      std::fprintf(stderr, "command failed: %s\n", r.error().message.c_str());
      std::exit(1);
    }
    return r->dump();
  };

  struct Line {
    const char* name;
    std::function<void()> ours;
    std::function<void()> base;
    int runs;
  };
  std::vector<Line> lines = {
      {"get_chat_sessions", [&] { reply_text(chat::get_chat_sessions(*pool, std::nullopt)); },
       [&] { step_all(raw->handle(), sessions_sql); }, 15},
      {"get_archived_sessions", [&] { reply_text(chat::get_archived_sessions(*pool, std::nullopt)); },
       [&] { step_all(raw->handle(), archived_sql); }, 15},
      {"get_chat_history", [&] { reply_text(chat::get_chat_history(*pool)); },
       [&] {
         (void)raw->exec(mark_sql);
         step_all(raw->handle(), history_sql);
       },
       15},
  };

  std::printf("%d messages in %d sessions (encrypted database)\n", kMessages, kSessions);
  std::printf("%-24s %12s %12s %8s\n", "command", "command_ms", "sqlite_ms", "ratio");
  double sum_ours = 0, sum_base = 0;
  for (auto& l : lines) {
    l.ours();  // warm the page cache of both connections
    l.base();
    double base = bench::median_ms(l.runs, l.base);
    double ours = bench::median_ms(l.runs, l.ours);
    sum_ours += ours;
    sum_base += base;
    std::printf("%-24s %12.2f %12.2f %8.3f\n", l.name, ours, base, ours / base);
  }

  // For planning only: the bare statements with an index on session_id (the schema has none).
  if (!raw->exec("CREATE INDEX bench_idx_chat_session ON chat_messages(session_id)")) return 1;
  std::printf("with an index on chat_messages(session_id), bare statements: sessions %.2f ms, archived %.2f ms\n",
              bench::median_ms(15, [&] { step_all(raw->handle(), sessions_sql); }),
              bench::median_ms(15, [&] { step_all(raw->handle(), archived_sql); }));
  (void)raw->exec("DROP INDEX bench_idx_chat_session");
  raw->close();
  pool->close();

  std::printf("ratio (commands / direct SQLite, all three): %.3f\n", sum_ours / sum_base);
  return 0;
}
