#pragma once
// DbPool: the one pool of connections to zembra.db that every subsystem shares.
//
// Usage (the pool is a cheap, copyable handle; copies share the same connections):
//
//   zembra::db::DbPool pool = ...;                       // from db::init_db (db/database.h)
//   auto conn = pool.acquire();                          // Result<PooledConnection>, waits up to 30 s
//   if (!conn) return fail(conn.error().message);
//   auto n = (*conn)->execute("INSERT OR REPLACE INTO config (key, value, updated_at) "
//                             "VALUES (?1, ?2, CURRENT_TIMESTAMP)", {key, value});
//   auto v = (*conn)->query_value("SELECT value FROM config WHERE key = ?1", {key});
//   // the connection goes back to the pool when `conn` goes out of scope
//
// Shortcuts that acquire, run one statement and give the connection back:
//   pool.execute(sql, {params...}); pool.query(sql, {...}); pool.query_row(...); pool.query_value(...)
//
// A transaction: acquire once and run "BEGIN" ... "COMMIT" on that connection (see db/connection.h).
// Errors of statements are SQLite's own texts, which commands pass to the UI unchanged.
//
// Rules: at most 5 connections, opened on demand and kept open (no idle time-out, no lifetime); an
// acquire waits at most 30 seconds, first come first served, and logs a warning when it took over 2 s;
// an idle connection is tested before it is handed out. Every connection runs, right after opening and
// setting a 5-second busy timeout, "PRAGMA key = '<key, apostrophes doubled>'; " (encrypted databases
// only), "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; ", then the after-connect hook. The key's
// derivation from the passphrase is done once per pool and file: later connections are given the derived
// key itself ("PRAGMA key = \"x'<hex>'\"; "), and the passphrase again when that does not open the file.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "db/connection.h"
#include "util/result.h"

namespace zembra::db {

struct PoolOptions {
  std::string path;                  // database file
  std::optional<std::string> key;    // passphrase of an encrypted database; nothing = plaintext
  std::size_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds slow_acquire_warning{2'000};
  std::chrono::milliseconds busy_timeout{5'000};
  // Runs on every new connection after the settings; an error discards the connection.
  std::function<Result<void>(Connection&)> after_connect;
};

// The batch of settings run on each new connection ("PRAGMA {} = {}; " per setting, key first).
std::string connection_settings_sql(const std::optional<std::string>& key);

namespace detail {
struct PoolShared;
}

class PooledConnection {
 public:
  PooledConnection(PooledConnection&& o) noexcept;
  PooledConnection& operator=(PooledConnection&& o) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();  // gives the connection back

  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }
  Connection& connection() { return *conn_; }

 private:
  friend class DbPool;
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void give_back();
  std::shared_ptr<detail::PoolShared> pool_;
  std::unique_ptr<Connection> conn_;
};

class DbPool {
 public:
  DbPool() = default;  // an empty handle; valid() is false

  // Builds the pool and opens its first connection (kept idle). Fails with that connection's error
  // (wrong key, not a database, unreadable file).
  static Result<DbPool> open(PoolOptions options);

  bool valid() const { return shared_ != nullptr; }
  Result<PooledConnection> acquire() const;

  Result<int> execute(std::string_view sql, Params params = {}) const;
  Result<std::vector<Row>> query(std::string_view sql, Params params = {}) const;
  Result<std::optional<Row>> query_row(std::string_view sql, Params params = {}) const;
  Result<std::optional<Value>> query_value(std::string_view sql, Params params = {}) const;

  // One short read on the calling thread, only when it needs no wait: a connection idle now with nobody
  // queued before it, and no busy wait on a locked database. nullopt when it would have to wait; the
  // caller then reads the usual way (query_value on the blocking pool). For reads so short that handing
  // them to another thread costs more than the read (a cache row by its key).
  std::optional<Result<std::optional<Value>>> query_value_now(std::string_view sql, Params params = {}) const;

  std::size_t size() const;  // connections the pool holds (idle and lent)
  std::size_t max_connections() const;  // the most it opens
  std::size_t idle() const;
  std::size_t waiting() const;  // callers queued in acquire(), first come first served
  bool is_closed() const;
  const std::string& path() const;
  bool encrypted() const;
  std::chrono::milliseconds busy_timeout() const;  // set on every connection it opens

  // Refuses new acquires, closes the idle connections and waits until every lent connection has come
  // back and is closed. Never call it while holding a connection of this pool.
  void close() const;

 private:
  explicit DbPool(std::shared_ptr<detail::PoolShared> s) : shared_(std::move(s)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace zembra::db
