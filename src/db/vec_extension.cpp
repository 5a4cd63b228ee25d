/*
 * Loads the sqlite-vec shared library once per process and puts its entry point on the program's
 * extension list; the outcome is kept for later callers.
 */
#include "db/vec_extension.h"

#include "db/auto_extensions.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <mutex>

#include "platform/log.h"
#include "platform/paths.h"

namespace zembra::db {

Result<void> register_sqlite_vec(const std::filesystem::path& library) {
  static std::once_flag once;
  static Result<void> outcome;
  // Concurrent callers wait here until the first has finished, so outcome can be read without a
  // lock. A failure is kept too, and a later call's library argument is ignored.
  std::call_once(once, [&] {
    std::filesystem::path lib = library.empty() ? platform::paths::exe_dir() / "vec0.so" : library;
    void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      outcome = fail(std::string("sqlite-vec could not be loaded: ") + (why ? why : lib.string()));
      return;
    }
    void* init = ::dlsym(handle, "sqlite3_vec_init");
    if (init == nullptr) {
      outcome = fail("sqlite-vec could not be loaded: sqlite3_vec_init missing");
      return;
    }
    // Through the program's own list, so that a plain connection (db/auto_extensions.h) goes without it.
    if (auto r = register_auto_extension(reinterpret_cast<ExtensionEntry>(init)); !r) {
      outcome = fail("sqlite-vec could not be registered: " + r.error().message);
      return;
    }
    log::info("db", "[DB] sqlite-vec registered from {}", lib.string());
  });
  return outcome;
}

}  // namespace zembra::db
