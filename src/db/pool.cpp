#include "db/pool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/log.h"
#include "util/hex.h"

namespace zembra::db {

namespace detail {
struct PoolShared {
  PoolOptions opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Connection>> idle;
  std::size_t total = 0;  // idle + lent + being opened
  bool closed = false;
  std::uint64_t next_ticket = 0;
  std::deque<std::uint64_t> waiters;  // first come, first served
  // The key the passphrase gives with the file's salt, once a connection opened with it: the next
  // connections need not derive it again (guarded by mu; empty until then, and after a failed use).
  std::string derived_key;

  ~PoolShared() {
    if (opts.key) OPENSSL_cleanse(opts.key->data(), opts.key->size());
    OPENSSL_cleanse(derived_key.data(), derived_key.size());
  }
};
}  // namespace detail

using detail::PoolShared;

std::string connection_settings_sql(const std::optional<std::string>& key) {
  std::string sql;
  if (key) {
    std::string quoted = "'";
    for (char c : *key) {
      if (c == '\'') quoted += "''";
      else quoted.push_back(c);
    }
    quoted += "'";
    sql += "PRAGMA key = " + quoted + "; ";
    OPENSSL_cleanse(quoted.data(), quoted.size());
  }
  sql += "PRAGMA journal_mode = WAL; ";
  sql += "PRAGMA foreign_keys = ON; ";
  return sql;
}

namespace {

const char* kClosedText = "attempted to acquire a connection on a closed pool";
const char* kTimeoutText = "pool timed out while waiting for an open connection";

// The encrypted database's key as its library derives it from the passphrase: PBKDF2 with HMAC-SHA512,
// 256,000 rounds, over the 16 bytes of salt that begin the file; as the hex digits of a raw key. Nothing
// when the file has no salt yet (a new database) or cannot be read.
std::optional<std::string> derive_key(const std::string& path, const std::string& passphrase) {
  std::array<unsigned char, 16> salt{};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  const std::size_t got = std::fread(salt.data(), 1, salt.size(), f);
  std::fclose(f);
  if (got != salt.size()) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(), salt.size(), 256'000,
                        EVP_sha512(), key.size(), key.data()) != 1)
    return std::nullopt;
  std::string hex = util::to_hex(std::span<const std::uint8_t>(key));
  OPENSSL_cleanse(key.data(), key.size());
  return hex;
}

// A new connection with its settings, keyed with `key`, or with the raw key `derived` (hex digits) when
// one is given.
Result<Connection> connect(const PoolOptions& o, const std::optional<std::string>& key, const std::string* derived) {
  auto conn = Connection::open(o.path);
  if (!conn) return std::unexpected(conn.error());
  sqlite3_busy_timeout(conn->handle(), static_cast<int>(o.busy_timeout.count()));
  std::string batch;
  if (derived) {
    batch.reserve(256);  // no reallocation leaves a copy of the key behind
    batch.append("PRAGMA key = \"x'").append(*derived).append("'\"; ").append(connection_settings_sql(std::nullopt));
  } else {
    batch = connection_settings_sql(key);
  }
  auto r = conn->exec(batch);
  OPENSSL_cleanse(batch.data(), batch.size());
  if (!r) return std::unexpected(r.error());
  return std::move(*conn);
}

// Deriving the key from the passphrase is what makes opening an encrypted connection slow (a quarter of a
// second of a core, seconds on a busy machine): it is done once per pool and file, then the connections
// are opened with the key itself. The passphrase is used again whenever the key does not open the file
// (the file was replaced by another database, or the passphrase is wrong), so the errors are the ones
// the passphrase gives.
Result<std::unique_ptr<Connection>> open_connection(PoolShared& s) {
  const PoolOptions& o = s.opts;
  std::optional<Connection> conn;
  if (o.key) {
    std::string derived;
    {
      std::lock_guard lock(s.mu);
      derived = s.derived_key;
    }
    bool fresh = false;
    if (derived.empty()) {
      if (auto d = derive_key(o.path, *o.key)) {
        derived = std::move(*d);
        fresh = true;
      }
    }
    if (!derived.empty()) {
      if (auto c = connect(o, std::nullopt, &derived)) {
        conn.emplace(std::move(*c));
        if (fresh) {
          std::lock_guard lock(s.mu);
          if (s.derived_key.empty()) s.derived_key = derived;
        }
      } else {
        std::lock_guard lock(s.mu);
        if (s.derived_key == derived) {
          OPENSSL_cleanse(s.derived_key.data(), s.derived_key.size());
          s.derived_key.clear();
        }
      }
      OPENSSL_cleanse(derived.data(), derived.size());
    }
  }
  if (!conn) {
    auto c = connect(o, o.key, nullptr);
    if (!c) return std::unexpected(c.error());
    conn.emplace(std::move(*c));
  }
  if (o.after_connect) {
    if (auto h = o.after_connect(*conn); !h) return std::unexpected(h.error());
  }
  return std::make_unique<Connection>(std::move(*conn));
}

// An idle connection is tested before it is handed out.
bool connection_alive(Connection& c) {
  return c.handle() != nullptr && sqlite3_exec(c.handle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void remove_ticket(std::deque<std::uint64_t>& q, std::uint64_t t) {
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (*it == t) {
      q.erase(it);
      return;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- PooledConnection

PooledConnection::PooledConnection(PooledConnection&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    give_back();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
  if (!pool_ || !conn_) return;
  std::unique_ptr<Connection> dead;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) {
      dead = std::move(conn_);
      --pool_->total;
    } else {
      pool_->idle.push_back(std::move(conn_));
    }
  }
  pool_->cv.notify_all();
  dead.reset();
  pool_.reset();
}

// ---------------------------------------------------------------- DbPool

Result<DbPool> DbPool::open(PoolOptions options) {
  auto shared = std::make_shared<PoolShared>();
  shared->opts = std::move(options);
  DbPool pool(shared);
  auto first = pool.acquire();
  if (!first) {
    pool.close();
    return std::unexpected(first.error());
  }
  return pool;  // `first` goes back to the pool as its idle connection
}

Result<PooledConnection> DbPool::acquire() const {
  if (!shared_) return fail(kClosedText);
  auto& s = *shared_;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + s.opts.acquire_timeout;
  auto warn_if_slow = [&] {
    auto took = std::chrono::steady_clock::now() - start;
    if (took > s.opts.slow_acquire_warning)
      log::warn("db", "[DB] Acquiring a database connection took {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  };

  std::unique_lock lock(s.mu);
  const std::uint64_t ticket = s.next_ticket++;
  s.waiters.push_back(ticket);
  for (;;) {
    if (s.closed) {
      remove_ticket(s.waiters, ticket);
      s.cv.notify_all();
      return fail(kClosedText);
    }
    if (s.waiters.front() == ticket) {
      if (!s.idle.empty()) {
        std::unique_ptr<Connection> c = std::move(s.idle.front());
        s.idle.pop_front();
        lock.unlock();
        if (connection_alive(*c)) {
          lock.lock();
          s.waiters.pop_front();
          lock.unlock();
          s.cv.notify_all();
          warn_if_slow();
          return PooledConnection(shared_, std::move(c));
        }
        c.reset();  // broken: discard it and look again
        lock.lock();
        --s.total;
        continue;
      }
      if (s.total < s.opts.max_connections) {
        ++s.total;
        s.waiters.pop_front();
        lock.unlock();
        s.cv.notify_all();
        auto c = open_connection(s);
        if (!c) {
          {
            std::lock_guard relock(s.mu);
            --s.total;
          }
          s.cv.notify_all();
          return std::unexpected(c.error());
        }
        warn_if_slow();
        return PooledConnection(shared_, std::move(*c));
      }
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One more look before giving up: the wake-up and the deadline may have crossed.
      if (s.closed || s.waiters.front() != ticket || (s.idle.empty() && s.total >= s.opts.max_connections)) {
        remove_ticket(s.waiters, ticket);
        lock.unlock();
        s.cv.notify_all();
        return fail(s.closed ? kClosedText : kTimeoutText);
      }
    }
  }
}

Result<int> DbPool::execute(std::string_view sql, Params params) const {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->execute(sql, params);
}

Result<std::vector<Row>> DbPool::query(std::string_view sql, Params params) const {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->query(sql, params);
}

Result<std::optional<Row>> DbPool::query_row(std::string_view sql, Params params) const {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->query_row(sql, params);
}

Result<std::optional<Value>> DbPool::query_value(std::string_view sql, Params params) const {
  auto c = acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->query_value(sql, params);
}

std::optional<Result<std::optional<Value>>> DbPool::query_value_now(std::string_view sql, Params params) const {
  if (!shared_) return std::nullopt;
  auto& s = *shared_;
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || !s.waiters.empty() || s.idle.empty()) return std::nullopt;
    c = std::move(s.idle.front());
    s.idle.pop_front();
  }
  if (!connection_alive(*c)) {
    c.reset();
    {
      std::lock_guard lock(s.mu);
      --s.total;
    }
    s.cv.notify_all();
    return std::nullopt;
  }
  PooledConnection lent(shared_, std::move(c));
  sqlite3* handle = lent->handle();
  sqlite3_busy_timeout(handle, 0);
  auto v = lent->query_value(sql, params);
  const int code = sqlite3_errcode(handle) & 0xff;
  sqlite3_busy_timeout(handle, static_cast<int>(s.opts.busy_timeout.count()));
  if (!v && (code == SQLITE_BUSY || code == SQLITE_LOCKED)) return std::nullopt;
  return v;
}

std::size_t DbPool::size() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mu);
  return shared_->total;
}

std::size_t DbPool::max_connections() const { return shared_ ? shared_->opts.max_connections : 0; }

std::size_t DbPool::idle() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mu);
  return shared_->idle.size();
}

std::size_t DbPool::waiting() const {
  if (!shared_) return 0;
  std::lock_guard lock(shared_->mu);
  return shared_->waiters.size();
}

bool DbPool::is_closed() const {
  if (!shared_) return true;
  std::lock_guard lock(shared_->mu);
  return shared_->closed;
}

const std::string& DbPool::path() const {
  static const std::string kNone;
  return shared_ ? shared_->opts.path : kNone;
}

bool DbPool::encrypted() const { return shared_ && shared_->opts.key.has_value(); }

std::chrono::milliseconds DbPool::busy_timeout() const {
  return shared_ ? shared_->opts.busy_timeout : std::chrono::milliseconds(0);
}

void DbPool::close() const {
  if (!shared_) return;
  auto& s = *shared_;
  std::deque<std::unique_ptr<Connection>> idle;
  std::unique_lock lock(s.mu);
  s.closed = true;
  idle.swap(s.idle);
  s.total -= idle.size();
  lock.unlock();
  s.cv.notify_all();
  idle.clear();
  lock.lock();
  s.cv.wait(lock, [&] { return s.total == 0; });
}

}  // namespace zembra::db
