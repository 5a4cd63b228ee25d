/*
 * Takes in journal entries from outside this node by two routes: over HTTP from a peer when this
 * node becomes master, and from a SQLite file on disk. Both routes end in
 * sync::insert_journal_entry, one call per entry, so a bad entry costs only itself. The handover
 * pulls the peer's journal first, then registers the master service, and sends its events only
 * once that has worked. The file import checks the path, opens the file read-only, checks the
 * shape of its table and reads all entries under limits, and only then writes to the pool.
 */
#include "admin/handover.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "admin/recovery_sources.h"
#include "db/auto_extensions.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "sync/journal.h"

namespace zembra::admin {

Result<std::vector<records::JournalEntry>> parse_peer_journal(std::string_view body) {
  return records::from_json<std::vector<records::JournalEntry>>(body);
}

namespace {

// The peer's journal, or the handover's error text.
Result<std::vector<records::JournalEntry>> journal_from_reply(const Result<PeerReply>& reply) {
  // The checks run from the outside in, and the body is parsed only after all of them pass. The
  // FETCH prefixes mean no reply or a status outside 200 to 299; JOURNAL_PARSE_ERROR means a reply
  // arrived but its body cannot be used. A 404 carrying a valid JSON list is therefore still
  // JOURNAL_FETCH_ERROR.
  if (!reply) return fail("JOURNAL_FETCH_FAILED: " + reply.error().message);
  if (reply->status < 200 || reply->status > 299)
    return fail("JOURNAL_FETCH_ERROR: HTTP " + platform::http::status_text(reply->status));
  if (reply->too_large) return fail(fmt::format("JOURNAL_PARSE_ERROR: body exceeds {} bytes", kPeerBodyLimit));
  if (!reply->body_error.empty()) return fail("JOURNAL_PARSE_ERROR: " + reply->body_error);
  auto entries = parse_peer_journal(reply->body);
  if (!entries) return fail("JOURNAL_PARSE_ERROR: " + entries.error().message);
  return entries;
}

// One insert-or-ignore per entry, in order, each its own statement; a failing one is passed over.
void insert_pulled(const db::DbPool& pool, const std::vector<records::JournalEntry>& entries) {
  auto conn = pool.acquire();
  // Without a connection nothing is stored and the caller is not told; the handover goes on.
  if (!conn) return;
  for (const auto& e : entries) (void)sync::insert_journal_entry(**conn, e);
}

// Does nothing without a sink, and swallows whatever the sink throws: the node is already
// registered when the events go out, so a failing listener must not turn the handover into an
// error.
void emit_all(platform::EventSink* events, std::string_view name, const nlohmann::json& payload) {
  if (events == nullptr) return;
  try {
    events->emit_all(name, payload);
  } catch (...) {
  }
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions. A failed pull ends the handover before registration, but there is nothing to pull
// for the two escrow ids or for an id that discovery does not know, and those go straight on to
// registering.
asio::awaitable<Result<std::string>> admin_initiate_master_handover(HandoverContext context, std::string source_id) {
  log::info("admin", "[admin] Master handover initiated — source: {}", source_id);
  auto& rt = platform::shared_runtime();
  if (source_id != "nas_escrow" && source_id != "cloud_escrow") {
    // Copied out under the lock, so the mutex is released before the coroutine first suspends.
    std::optional<network::DiscoveredService> service;
    {
      std::lock_guard lock(context.discovery->services->mu);
      const auto& map = context.discovery->services->map;
      if (auto it = map.find(source_id); it != map.end()) service = it->second;
    }
    if (service) {
      const std::string base = peer_base_address(*service);
      auto pulling = peer_get(context.requests.credentials, base, "/api/v1/sync/journal", context.requests.journal_timeout);
      const Result<PeerReply> reply = co_await std::move(pulling);
      auto entries = journal_from_reply(reply);
      if (!entries) co_return std::unexpected(entries.error());
      // Capturing entries by reference works because the frame stays suspended, with entries
      // alive, until this work is done.
      auto inserting = rt.run_blocking([pool = context.pool, &entries] { insert_pulled(pool, *entries); });
      co_await std::move(inserting);
      // This counts the entries received, including those already stored or passed over on insert.
      log::info("admin", "[admin] Pulled {} journal entries from {}", entries->size(), base);
    }
  }
  auto registering = rt.run_blocking(
      [discovery = context.discovery] { return network::register_master_service(*discovery, network::kMasterPort); });
  const Result<void> registered = co_await std::move(registering);
  // Entries pulled above stay stored when registration fails; only the role change is not
  // announced.
  if (!registered) co_return fail("MASTER_REGISTER_FAILED: " + registered.error().message);
  // nlohmann::json keeps keys sorted: new_master before source_id.
  emit_all(context.events, "AUTHORITY_UPDATE", {{"new_master", "self"}, {"source_id", source_id}});
  emit_all(context.events, "node-role-changed", {{"role", "master"}});
  log::info("admin", "[admin] This node is now Master");
  co_return std::string("master");
}

Result<db::Connection> open_journal_file(const std::string& path) {
  // c_str() would end at the NUL, and SQLite would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return fail("path contains a NUL character");
  sqlite3* handle = nullptr;
  int rc = SQLITE_OK;
  {
    // None of our extensions on this connection: their code never meets the file's own schema.
    db::PlainOpen plain;
    // Read-only without the create flag, so a missing file is an error and is not made. SQLite
    // does not read the file's content yet: one that is no database fails at the first query.
    rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  }
  if (rc != SQLITE_OK) {
    // The message is copied before the close because its text belongs to the handle. A failed open
    // usually still yields a handle that has to be closed; closing a null one does nothing.
    std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return fail(std::move(message));
  }
  db::Connection conn(handle);
  // Set before the first statement reads the file's schema, so that the schema is already treated
  // as untrusted when it is parsed.
  sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return conn;
}

Result<void> check_journal_table(db::Connection& conn) {
  // SQLite matches table names without regard to case, hence NOCASE. The second condition finds
  // triggers on the table whatever they are called.
  auto rows = conn.query(
      "SELECT type, rootpage FROM sqlite_schema WHERE name = 'sync_journal' COLLATE NOCASE OR "
      "(type = 'trigger' AND tbl_name = 'sync_journal' COLLATE NOCASE)");
  if (!rows) return std::unexpected(rows.error());
  int tables = 0;
  for (const auto& r : *rows) {
    const std::string type = r[0].as_text();
    if (type == "trigger") return fail("sync_journal is not an ordinary table: it has triggers");
    if (type == "view") return fail("sync_journal is not an ordinary table: it is a view");
    if (type != "table") return fail(fmt::format("sync_journal is not an ordinary table: it is a {}", type));
    // A virtual table keeps no pages of its own: whatever its module reads stands in for its rows.
    if (r[1].is_null() || r[1].as_int() <= 0) return fail("sync_journal is not an ordinary table: it is a virtual table");
    ++tables;
  }
  if (tables == 0) return fail("no such table: sync_journal");
  if (tables > 1) return fail("sync_journal is not an ordinary table: the file names it more than once");
  // hidden: 0 an ordinary column, 1 a virtual table's hidden one, 2 and 3 generated (computed when read).
  auto columns = conn.query("SELECT name, hidden FROM pragma_table_xinfo('sync_journal')");
  if (!columns) return std::unexpected(columns.error());
  std::vector<std::string> names;
  for (const auto& c : *columns) {
    std::string name = c[0].as_text();
    if (c[1].as_int() != 0)
      return fail(fmt::format("sync_journal is not an ordinary table: its column {} is generated", name));
    // Lower-cased because column names ignore case too: "Payload" satisfies "payload". Extra
    // columns are accepted.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    names.push_back(std::move(name));
  }
  for (const char* wanted : {"id", "table_name", "row_id", "operation", "payload", "created_at"})
    if (std::find(names.begin(), names.end(), wanted) == names.end())
      return fail(fmt::format("sync_journal has no column {}", wanted));
  return {};
}

namespace {

// The file's connection works within a budget: the progress handler ends any statement past its steps
// or its time (a view or a table function could otherwise run without end); `why` says which.
struct ReadBudget {
  std::uint64_t max_steps = 0;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds max_time{};
  // Never reset between statements, so the check of the table and the read of its rows share one
  // allowance.
  std::uint64_t steps = 0;
  std::string why;
  static constexpr int kEvery = 1000;  // steps between two calls
  static int check(void* self) {
    auto* b = static_cast<ReadBudget*>(self);
    // Counted in blocks of 1000, so the stop comes at the first block past the limit: with
    // max_steps 2500, the calls at 1000 and 2000 pass and the one at 3000 ends the statement. A
    // non-zero return is what makes SQLite interrupt it.
    b->steps += kEvery;
    if (b->steps > b->max_steps) {
      b->why = fmt::format("reading the journal file takes more than {} steps of the database", b->max_steps);
      return 1;
    }
    if (std::chrono::steady_clock::now() > b->deadline) {
      b->why = fmt::format("reading the journal file takes more than {} ms", b->max_time.count());
      return 1;
    }
    return 0;
  }
};

// A path that is a regular file: opened without blocking (a FIFO or a device never holds the import) and
// looked at before the database opens it.
Result<void> check_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // the database says so in its own words
    return fail(std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path again. A directory can be opened for reading too, and
  // is turned down here.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return fail("not a regular file");
  return {};
}

}  // namespace

Result<JournalImportReport> admin_import_journal(const db::DbPool& pool, const std::string& source_path,
                                                 const sync::JournalLimits& limits) {
  std::vector<records::JournalEntry> entries;
  {
    auto open_failed = [&](const std::string& why) {
      return fail(fmt::format("IMPORT_OPEN_FAILED: Cannot open '{}': {}", source_path, why));
    };
    // A path with a NUL skips this check and gets its error from open_journal_file.
    if (source_path.find('\0') == std::string::npos)
      if (auto regular = check_regular_file(source_path); !regular) return open_failed(regular.error().message);
    auto source = open_journal_file(source_path);
    if (!source) return open_failed(source.error().message);
    sqlite3* handle = source->handle();
    // No single value larger than the whole journal may be, and every statement within the budget.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<std::uint64_t>(limits.max_bytes, std::numeric_limits<int>::max())));
    // The clock starts here, after the open, and covers everything read from the file.
    ReadBudget budget{.max_steps = limits.max_steps,
                      .deadline = std::chrono::steady_clock::now() + limits.max_time,
                      .max_time = limits.max_time};
    sqlite3_progress_handler(handle, ReadBudget::kEvery, &ReadBudget::check, &budget);
    // SQLite reports a statement stopped by the handler merely as interrupted, so the budget's own
    // reason replaces that message when there is one.
    auto read_failed = [&](const Error& e) { return fail("IMPORT_READ_FAILED: " + (budget.why.empty() ? e.message : budget.why)); };
    if (auto checked = check_journal_table(*source); !checked) return read_failed(checked.error());
    auto read = sync::read_journal(*source, limits);
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    if (!read) return read_failed(read.error());
    entries = std::move(*read);
  }  // the source file is closed before anything is written
  JournalImportReport report;
  auto conn = pool.acquire();
  // From here on the import always returns a report, and imported plus skipped equals the number
  // of entries read. Of five entries with three new, one already present and one failing, it gives
  // imported 3, skipped 2 and one warning. With no connection, each entry is skipped with a
  // warning.
  for (const auto& e : entries) {
    Result<bool> fresh = conn ? sync::insert_journal_entry(**conn, e) : Result<bool>(std::unexpected(conn.error()));
    if (fresh && *fresh) {
      ++report.imported;
      continue;
    }
    if (!fresh) report.warnings.push_back(fmt::format("Entry {} skipped: {}", e.id, fresh.error().message));
    ++report.skipped;
  }
  log::info("admin", "[admin] Journal import from '{}': imported={} skipped={}", source_path, report.imported,
            report.skipped);
  return report;
}

}  // namespace zembra::admin
