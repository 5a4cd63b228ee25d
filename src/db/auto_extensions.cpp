/*
 * Gives SQLite a single process-wide entry, dispatch, which passes each newly opened connection to
 * the list filled by register_auto_extension. One mutex guards that list; a per-thread counter,
 * raised while a PlainOpen lives, makes dispatch skip it.
 */
#include "db/auto_extensions.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace zembra::db {
namespace {

// A count, not a flag, so scopes nest: with two alive, ending the inner one leaves 1.
thread_local int plain_depth = 0;

std::mutex& entries_mu() {
  static std::mutex mu;
  return mu;
}
std::vector<ExtensionEntry>& entries() {
  static std::vector<ExtensionEntry> list;
  return list;
}

// The one entry SQLite knows: runs the registered ones in order, none under a PlainOpen.
int dispatch(sqlite3* db, char** error, const sqlite3_api_routines* api) {
  if (plain_depth > 0) return SQLITE_OK;
  // Entries run from a copy with the mutex released, so one that opens a connection itself cannot
  // deadlock.
  std::vector<ExtensionEntry> list;
  {
    std::lock_guard lock(entries_mu());
    list = entries();
  }
  for (ExtensionEntry entry : list)
    if (int rc = entry(db, error, api); rc != SQLITE_OK) return rc;
  return SQLITE_OK;
}

}  // namespace

Result<void> register_auto_extension(ExtensionEntry entry) {
  std::lock_guard lock(entries_mu());
  auto& list = entries();
  if (std::find(list.begin(), list.end(), entry) != list.end()) return {};
  if (list.empty()) {
    if (int rc = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&dispatch)); rc != SQLITE_OK)
      return fail("the extension could not be registered: " + std::string(sqlite3_errstr(rc)));
  }
  list.push_back(entry);
  return {};
}

PlainOpen::PlainOpen() { ++plain_depth; }
PlainOpen::~PlainOpen() { --plain_depth; }

bool plain_open_active() { return plain_depth > 0; }

}  // namespace zembra::db
