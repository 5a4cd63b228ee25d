#pragma once
// Taking over the master role, and copying a sync journal from a database file.
//
// The handover: a discovered peer's journal is pulled into sync_journal first (escrow sources and ids not
// in the map pull nothing), then this node announces the master service and tells every window
// (AUTHORITY_UPDATE, then node-role-changed). Any pull failure leaves everything as it was.
//
//   auto op = admin::admin_initiate_master_handover({pool, state.discovery, &events}, source_id);
//   Result<std::string> role = co_await std::move(op);       // "master"
//
// The import opens the named file read-only, reads every journal row, then inserts them one by one.
//   Result<admin::JournalImportReport> r = admin::admin_import_journal(pool, "/media/usb/old.db");
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "admin/peer_request.h"
#include "db/pool.h"
#include "network/discovery.h"
#include "platform/events.h"
#include "records/record.h"
#include "records/replication.h"
#include "sync/journal.h"
#include "util/result.h"

namespace zembra::admin {

struct HandoverContext {
  db::DbPool pool;
  std::shared_ptr<network::LanDiscovery> discovery;
  platform::EventSink* events = nullptr;  // none: nothing is sent
  PeerRequests requests{};  // its credentials: the organisation's, for the journal pull over the channel
};

// Errors: "JOURNAL_FETCH_FAILED: {}", "JOURNAL_FETCH_ERROR: HTTP {code} {reason}", "JOURNAL_PARSE_ERROR: {}",
// "MASTER_REGISTER_FAILED: {}". Build the awaitable first, then co_await it (see platform/runtime.h).
asio::awaitable<Result<std::string>> admin_initiate_master_handover(HandoverContext context, std::string source_id);

// A peer's journal body as a list of entries; the error is the reader's description.
Result<std::vector<records::JournalEntry>> parse_peer_journal(std::string_view body);

struct JournalImportReport {
  std::uint64_t imported = 0;
  std::uint64_t skipped = 0;  // already present, or the insert failed
  std::vector<std::string> warnings;
  bool operator==(const JournalImportReport&) const = default;
};
constexpr auto record_description(std::type_identity<JournalImportReport>) {
  using namespace records;
  return record<JournalImportReport>("JournalImportReport", field("imported", &JournalImportReport::imported),
                                     field("skipped", &JournalImportReport::skipped),
                                     field("warnings", &JournalImportReport::warnings));
}

// A journal file named by the user, opened read-only straight from its path (never as a URI: "?" and "#"
// are part of the name; nothing is created), as a file from another machine: no trust in its schema,
// defensive mode, no extension loading, none of the program's own extensions on the connection
// (db/auto_extensions.h), no key. The error is the database's text.
Result<db::Connection> open_journal_file(const std::string& path);

// Whether the file's sync_journal is an ordinary table, read from the structure and never from the text of
// its CREATE statement: one entry in sqlite_schema, of type table with pages of its own (a virtual table has
// none), no triggers, and by pragma table_xinfo every column read present and no column generated or hidden.
// Errors: "sync_journal is not an ordinary table: {why}", "no such table: sync_journal", "sync_journal has
// no column {name}".
Result<void> check_journal_table(db::Connection& conn);

// Errors: "IMPORT_OPEN_FAILED: Cannot open '{}': {}" (also for a path that is not a regular file: it is
// opened without blocking and looked at first), "IMPORT_READ_FAILED: {}" (also for a table that is not an
// ordinary one, a row without a required value, and a journal past `limits`, the peer pull's; the file's
// connection takes no value longer than max_bytes, and its work stops at max_steps or max_time). Blocking
// (file and database work): run it on the blocking pool.
Result<JournalImportReport> admin_import_journal(const db::DbPool& pool, const std::string& source_path,
                                                 const sync::JournalLimits& limits = {});

}  // namespace zembra::admin
