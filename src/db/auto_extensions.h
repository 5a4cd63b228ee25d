#pragma once
// The program's SQLite extensions (sqlite-vec, the replication extension) are auto-extensions: every
// connection opened in the process gets them. A file from outside (a journal to import) is opened without
// them, so that no code of ours runs against a schema we did not write:
//
//   {
//     db::PlainOpen plain;                            // this thread, for its lifetime
//     sqlite3_open_v2(path, &handle, SQLITE_OPEN_READONLY, nullptr);   // no extension of ours
//   }
#include <sqlite3.h>

#include "util/result.h"

namespace zembra::db {

using ExtensionEntry = int (*)(sqlite3* db, char** error, const sqlite3_api_routines* api);

// Registers `entry` for every connection opened from now on in this process, except those opened on a
// thread inside a PlainOpen. Registering the same entry again does nothing.
Result<void> register_auto_extension(ExtensionEntry entry);

// While one lives, connections this thread opens get none of the extensions registered above.
class PlainOpen {
 public:
  PlainOpen();
  ~PlainOpen();
  PlainOpen(const PlainOpen&) = delete;
  PlainOpen& operator=(const PlainOpen&) = delete;
};

// Whether this thread is inside a PlainOpen.
bool plain_open_active();

}  // namespace zembra::db
