// The backup archive: writing it from a consistent image of the database, reading it back for a
// restore, and the folder of archives.
#include <fcntl.h>
#include <sqlite3.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "backup/backup.h"
#include "db/database.h"
#include "db/pending_restore.h"
#include "db/pool.h"
#include "identity/backup_escrow.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "records/escrow.h"
#include "util/crc32.h"
#include "util/file_copy.h"
#include "util/sqlite_file.h"
#include "util/utf8.h"

namespace fs = std::filesystem;

namespace zembra::backup {
namespace {

constexpr std::string_view kLog = "backup";

std::string errno_text(int err) { return std::strerror(err); }

std::string lossy(const fs::path& p) { return utf8::to_valid_lossy(p.native()); }

// One backup at a time in this process: two in the same second must not write the same files.
std::mutex& backup_mutex() {
  static std::mutex mu;
  return mu;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

// ---------------------------------------------------------------- consistent image

struct RawConnection {
  sqlite3* db = nullptr;
  ~RawConnection() {
    if (db) sqlite3_close_v2(db);
  }
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return fail(text);
  }
  return {};
}

// Opens an existing database file (never creates one) with the key, when given.
Result<void> open_raw(RawConnection& c, const fs::path& path, const std::optional<std::string>& key) {
  if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
    return fail(c.db ? sqlite3_errmsg(c.db) : "out of memory");
  sqlite3_busy_timeout(c.db, 5000);
  if (key && sqlite3_key(c.db, key->data(), static_cast<int>(key->size())) != SQLITE_OK)
    return fail(sqlite3_errmsg(c.db));
  return {};
}

// Takes the write lock on `db`, polling every millisecond for up to 30 s: a connection's own busy wait
// may sleep far longer between tries and lose the lock to a steady stream of short transactions. The
// connection's busy timeout is `restore_timeout` again afterwards.
Result<void> begin_immediate(sqlite3* db, std::chrono::milliseconds restore_timeout) {
  sqlite3_busy_timeout(db, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Result<void> r;
  for (;;) {
    r = exec(db, "BEGIN IMMEDIATE");
    const int code = sqlite3_errcode(db);
    if (r || (code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sqlite3_busy_timeout(db, static_cast<int>(restore_timeout.count()));
  return r;
}

// With writers held off by `holder`'s write transaction, `checkpointer` moves every committed frame of
// the write-ahead log into the database file; readers of an older snapshot may delay that briefly.
Result<void> checkpoint_under_lock(sqlite3* checkpointer, platform::Clock& clock) {
  for (int attempt = 0;; ++attempt) {
    int log_frames = 0, done_frames = 0;
    int rc = sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_frames, &done_frames);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail(sqlite3_errmsg(checkpointer));
    // -1: the database is not in WAL mode; the held write lock alone keeps its file still.
    if (log_frames <= 0 || done_frames == log_frames) return {};
    if (attempt >= 250) return fail("BACKUP_BUSY: the database is busy; the backup could not take a consistent copy");
    clock.sleep_for(std::chrono::milliseconds(20));
  }
}

// The database file held still: a read transaction begun right after every committed frame was moved
// into the file. While it lasts, checkpoints cannot write the file (its snapshot needs no log frame, and
// no frame after it may be copied in), so the file's bytes are one committed state; writers go on
// committing to the write-ahead log meanwhile.
class StableImage {
 public:
  StableImage() = default;
  StableImage(StableImage&&) = default;
  StableImage& operator=(StableImage&&) = default;
  ~StableImage() { end(); }

  // Holds the file of `db_path` still, through the pool's connections or, without a pool, connections
  // of its own.
  static Result<StableImage> hold(const fs::path& db_path, const BackupOptions& options, platform::Clock& clock) {
    StableImage image;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) return fail(errno_text(errno));
    sqlite3 *holder = nullptr, *checkpointer = nullptr;
    std::chrono::milliseconds busy_timeout{5000};
    const bool pooled = options.pool && options.pool->valid() && !options.pool->is_closed() &&
                        fs::path(options.pool->path()).lexically_normal() == db_path.lexically_normal();
    if (pooled) {
      auto a = options.pool->acquire();
      if (!a) return std::unexpected(a.error());
      auto b = options.pool->acquire();
      if (!b) return std::unexpected(b.error());
      auto c = options.pool->acquire();
      if (!c) return std::unexpected(c.error());
      holder = (*a)->handle();
      busy_timeout = options.pool->busy_timeout();
      checkpointer = (*b)->handle();
      image.reader_ = (*c)->handle();
      image.pooled_.push_back(std::move(*a));
      image.pooled_.push_back(std::move(*b));
      image.pooled_.push_back(std::move(*c));
    } else {
      // An empty file is not a database yet: nothing can change it under us that matters.
      if (st.st_size == 0) return image;
      std::optional<std::string> key;
      if (!util::is_plaintext_sqlite(db_path)) key = db::read_vault_key();
      image.raw_.resize(3);
      for (auto& c : image.raw_)
        if (auto r = open_raw(c, db_path, key); !r) return std::unexpected(r.error());
      holder = image.raw_[0].db;
      checkpointer = image.raw_[1].db;
      image.reader_ = image.raw_[2].db;
    }
    // Writers wait only while the log is folded into the file and the reader begins.
    if (auto r = begin_immediate(holder, busy_timeout); !r) return std::unexpected(r.error());
    Result<void> r = checkpoint_under_lock(checkpointer, clock);
    if (r) r = exec(image.reader_, "BEGIN; SELECT count(*) FROM sqlite_master;");
    (void)exec(holder, "ROLLBACK");
    if (!r) {
      (void)exec(image.reader_, "ROLLBACK");
      image.reader_ = nullptr;
      return std::unexpected(r.error());
    }
    image.reading_ = true;
    // Only the reader stays taken from the pool.
    if (!image.pooled_.empty()) image.pooled_.erase(image.pooled_.begin(), image.pooled_.begin() + 2);
    return image;
  }

  // The database file as the reader's connection has it open (nothing for an empty file): read through
  // it, the copy needs no descriptor of its own, whose closing would drop every POSIX lock the process
  // holds on the file (SQLite's own among them).
  sqlite3_file* file() const {
    sqlite3_file* f = nullptr;
    if (reader_ == nullptr || sqlite3_file_control(reader_, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK) return nullptr;
    return f != nullptr && f->pMethods != nullptr ? f : nullptr;
  }

  // Ends the read transaction (the connections go back to the pool or are closed).
  void end() {
    if (reading_ && reader_) (void)exec(reader_, "ROLLBACK");
    reading_ = false;
    reader_ = nullptr;
    pooled_.clear();
    raw_.clear();
  }

 private:
  std::vector<db::PooledConnection> pooled_;
  std::vector<RawConnection> raw_;
  sqlite3* reader_ = nullptr;
  bool reading_ = false;
};

// ---------------------------------------------------------------- parallel Deflate

// Writes to the archive file, carrying on after short writes; 0 or an errno value.
struct FileOut {
  int fd = -1;
  std::uint64_t at = 0;  // bytes written so far

  int write(std::vector<iovec>& iov) {
    std::size_t i = 0;
    while (i < iov.size()) {
      const int n = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
      const ssize_t w = ::writev(fd, iov.data() + i, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      at += static_cast<std::uint64_t>(w);
      std::size_t left = static_cast<std::size_t>(w);
      while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
      if (left > 0) {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
      } else if (w == 0 && i < iov.size()) {
        return EIO;
      }
    }
    return 0;
  }
  int write(const void* data, std::size_t n) {
    std::vector<iovec> iov{{const_cast<void*>(data), n}};
    return write(iov);
  }
};

// The database entry's data: a raw Deflate stream of the file, made in 1 MiB pieces on several threads
// and written to the archive as it is made. A piece that compresses goes through zlib at level 6 with
// the 32 KiB before it as its dictionary and ends on a byte boundary (a sync flush; the last one finishes
// the stream). A piece that does not (encrypted database pages never do) goes out as stored blocks: their
// five-byte headers are made here and the piece's bytes are written straight from the buffer they were
// read into. The pieces joined are one Deflate stream that any reader inflates; its CRC-32 is the
// pieces' CRCs combined.
class DeflateWriter {
 public:
  static constexpr std::size_t kPiece = 1u << 20;
  static constexpr std::size_t kWindow = 32u << 10;
  static constexpr std::size_t kStoredBlock = 65535;  // the most one stored block holds

  // Fills the buffer from the file at an offset; 0 or an errno value.
  using ReadAt = std::function<int(unsigned char* out, std::size_t n, std::uint64_t offset)>;

  struct Written {
    std::uint32_t crc = 0;
    std::uint64_t comp_size = 0;
  };

  DeflateWriter(ReadAt read, std::uint64_t size, unsigned threads) : read_(std::move(read)), size_(size), threads_(threads) {}

  // Reads the whole file (size > 0) and writes its Deflate stream to `out`, each batch written while the
  // next one is read and compressed.
  Result<Written> write_to(FileOut& out) {
    Written w;
    uLong crc = crc32(0L, Z_NULL, 0);
    std::uint64_t started = 0;
    auto start = [&](std::vector<unsigned char> dict) {
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(kPiece) * threads_ * 2, size_ - started));
      const bool last = started + want == size_;
      auto f = std::async(std::launch::async, make_batch, &read_, started, want, last, std::move(dict), threads_);
      started += want;
      return f;
    };
    std::future<Batch> ahead = start({});
    std::uint64_t flushed = 0;
    for (;;) {
      Batch b = ahead.get();
      if (!b.ok) return fail(b.error != 0 ? errno_text(b.error) : std::string("the database could not be compressed"));
      const bool more = started < size_;
      if (more) ahead = start(std::move(b.tail));
      for (const Piece& p : b.pieces) {
        const std::uint64_t before = out.at;
        if (int e = write_piece(out, p); e != 0) {
          if (ahead.valid()) ahead.wait();
          return fail(errno_text(e));
        }
        w.comp_size += out.at - before;
        crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.len));
      }
      // The disk starts on what is written while the next batch is made, so the flush at the end has
      // less left to wait for (a hint: failing, it changes nothing).
      (void)::sync_file_range(out.fd, static_cast<off_t>(flushed), static_cast<off_t>(out.at - flushed), SYNC_FILE_RANGE_WRITE);
      flushed = out.at;
      if (!more) break;
    }
    w.crc = static_cast<std::uint32_t>(crc);
    return w;
  }

 private:
  // Deflate output: not zeroed first, every byte handed on is written by deflate.
  struct Bytes {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
  };

  struct Piece {
    const unsigned char* in = nullptr;
    std::size_t len = 0;
    const unsigned char* dict = nullptr;
    std::size_t dict_len = 0;
    bool last = false;
    bool stored = false;  // goes out as stored blocks of its own bytes; `out` stays empty
    Bytes out;
    uLong crc = 0;
    bool ok = true;
  };

  // True when a level-6 Deflate of a sample of the piece saves nothing. For such a piece zlib would
  // search for matches at length and then send stored blocks anyway.
  static bool incompressible(const Piece& p) {
    constexpr std::size_t kSample = 16u << 10;
    const std::size_t n = std::min(p.len, kSample);
    if (n < 4096) return false;
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    std::string out(deflateBound(&z, n), '\0');
    z.next_in = const_cast<unsigned char*>(p.in);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<unsigned char*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    deflateEnd(&z);
    return rc == Z_STREAM_END && produced * 100 >= n * 99;
  }

  static void compress(Piece& p) {
    p.crc = util::crc32(0, p.in, p.len);  // carry-less multiplication where the processor has it
    if (incompressible(p)) {
      p.stored = true;
      return;
    }
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      p.ok = false;
      return;
    }
    if (p.dict_len) deflateSetDictionary(&z, p.dict, static_cast<uInt>(p.dict_len));
    const std::size_t room = deflateBound(&z, p.len) + 16;
    p.out.data.reset(new unsigned char[room]);
    z.next_in = const_cast<unsigned char*>(p.in);
    z.avail_in = static_cast<uInt>(p.len);
    z.next_out = p.out.data.get();
    z.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z, p.last ? Z_FINISH : Z_SYNC_FLUSH);
    p.ok = p.last ? rc == Z_STREAM_END : (rc == Z_OK && z.avail_in == 0);
    p.out.size = room - z.avail_out;
    deflateEnd(&z);
  }

  // A piece's Deflate bytes written out. A stored piece follows a byte boundary (the stream's start or
  // the end of a flushed piece), so each of its blocks is one header byte (the final bit on the stream's
  // last block, type 00), the length and its complement, then the bytes.
  static int write_piece(FileOut& out, const Piece& p) {
    if (!p.stored) return out.write(p.out.data.get(), p.out.size);
    const std::size_t blocks = (p.len + kStoredBlock - 1) / kStoredBlock;
    std::vector<std::array<unsigned char, 5>> heads(blocks);
    std::vector<iovec> iov;
    iov.reserve(2 * blocks);
    for (std::size_t k = 0, at = 0; k < blocks; ++k, at += kStoredBlock) {
      const std::size_t n = std::min(kStoredBlock, p.len - at);
      auto& h = heads[k];
      h[0] = p.last && k + 1 == blocks ? 1 : 0;
      h[1] = static_cast<unsigned char>(n);
      h[2] = static_cast<unsigned char>(n >> 8);
      h[3] = static_cast<unsigned char>(~n);
      h[4] = static_cast<unsigned char>(~n >> 8);
      iov.push_back({h.data(), h.size()});
      iov.push_back({const_cast<unsigned char*>(p.in + at), n});
    }
    return out.write(iov);
  }

  // One batch of the file read and its pieces compressed (or found not to compress); the pieces point
  // into `in`. Its last 32 KiB are the next batch's dictionary.
  struct Batch {
    bool ok = true;
    int error = 0;  // errno of a failed read; 0 for a compression failure
    std::unique_ptr<unsigned char[]> in;
    std::vector<Piece> pieces;
    std::vector<unsigned char> tail;
  };

  // Reads `want` bytes at `offset` and compresses them with `dict` before them. Runs on a worker while
  // the batch before it is written.
  static Batch make_batch(const ReadAt* read, std::uint64_t offset, std::size_t want, bool last,
                          std::vector<unsigned char> dict, unsigned threads) {
    Batch b;
    b.in.reset(new unsigned char[want]);  // not zeroed: every byte is read into
    if (int e = (*read)(b.in.get(), want, offset); e != 0) {
      b.ok = false;
      b.error = e;
      return b;
    }
    const unsigned char* in = b.in.get();
    for (std::size_t at = 0; at < want; at += kPiece) {
      Piece p;
      p.in = in + at;
      p.len = std::min(kPiece, want - at);
      if (at == 0) {
        p.dict = dict.data();
        p.dict_len = dict.size();
      } else {
        p.dict_len = std::min(kWindow, at);
        p.dict = in + at - p.dict_len;
      }
      p.last = last && at + p.len == want;
      b.pieces.push_back(std::move(p));
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < b.pieces.size();) compress(b.pieces[i]);
    };
    std::vector<std::thread> pool;
    const std::size_t helpers = std::min<std::size_t>(threads, b.pieces.size()) - 1;
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    for (Piece& p : b.pieces) {
      p.dict = nullptr;
      p.dict_len = 0;
      if (!p.ok) b.ok = false;
    }
    // Every batch but the last is longer than the window: its tail is the next batch's dictionary.
    const std::size_t keep = std::min(kWindow, want);
    b.tail.assign(in + want - keep, in + want);
    return b;
  }

  ReadAt read_;
  std::uint64_t size_;
  unsigned threads_;
};

unsigned deflate_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// A whole small buffer as one raw Deflate stream at level 6.
Result<std::string> deflate_all(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail("the archive could not be compressed");
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<unsigned char*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<unsigned char*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return fail("the archive could not be compressed");
  return out;
}

// ---------------------------------------------------------------- ZIP writing

// One entry of the archive: Deflate, no extra fields, a Unix regular file of mode 0600, the backup's time.
struct ZipEntry {
  std::string_view name;
  std::uint32_t crc = 0;
  std::uint64_t comp_size = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of its local header
};

void put16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, static_cast<std::uint32_t>(v & 0xffff));
  put16(s, static_cast<std::uint32_t>((v >> 16) & 0xffff));
}

constexpr std::uint32_t kVersionNeeded = 20;  // 2.0: Deflate, no ZIP64
constexpr std::uint32_t kMethodDeflate = 8;

// The fields the local and the central header share, from "version needed" to the name's length.
void put_common(std::string& s, const ZipEntry& e, DosTime when) {
  put16(s, kVersionNeeded);
  put16(s, 0);  // flags: no data descriptor, not encrypted
  put16(s, kMethodDeflate);
  put16(s, when.time);
  put16(s, when.date);
  put32(s, e.crc);
  put32(s, e.comp_size);
  put32(s, e.size);
  put16(s, static_cast<std::uint32_t>(e.name.size()));
  put16(s, 0);  // extra field length
}

std::string local_header(const ZipEntry& e, DosTime when) {
  std::string s;
  put32(s, 0x04034b50);
  put_common(s, e, when);
  s.append(e.name);
  return s;
}

std::string central_directory(const std::vector<ZipEntry>& entries, DosTime when, std::uint64_t at) {
  std::string s;
  for (const ZipEntry& e : entries) {
    put32(s, 0x02014b50);
    put16(s, (3u << 8) | kVersionNeeded);  // made by: Unix
    put_common(s, e, when);
    put16(s, 0);  // comment length
    put16(s, 0);  // disk number
    put16(s, 0);  // internal attributes
    put32(s, static_cast<std::uint32_t>(S_IFREG | 0600) << 16);
    put32(s, e.offset);
    s.append(e.name);
  }
  const std::uint64_t size = s.size();
  put32(s, 0x06054b50);
  put16(s, 0);
  put16(s, 0);
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put16(s, static_cast<std::uint32_t>(entries.size()));
  put32(s, size);
  put32(s, at);
  put16(s, 0);  // comment length
  return s;
}

// Writes the ZIP at `out` from the database file (held still by the caller) and the escrow file (when
// it exists). The file is read through `held`, SQLite's own handle of it,
// when there is one.
Result<void> write_zip(const fs::path& out, const fs::path& db_file, sqlite3_file* held, const fs::path& escrow_path,
                       DosTime when) {
  DeflateWriter::ReadAt read;
  std::uint64_t db_size = 0;
  int fd = -1;
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  if (held != nullptr) {
    sqlite3_int64 size = 0;
    if (held->pMethods->xFileSize(held, &size) != SQLITE_OK || size < 0) return fail("the database file size is unreadable");
    db_size = static_cast<std::uint64_t>(size);
    read = [held](unsigned char* out, std::size_t n, std::uint64_t offset) {
      for (std::size_t at = 0; at < n;) {
        const int part = static_cast<int>(std::min<std::size_t>(n - at, 1u << 30));
        if (held->pMethods->xRead(held, out + at, part, static_cast<sqlite3_int64>(offset + at)) != SQLITE_OK) return EIO;
        at += static_cast<std::size_t>(part);
      }
      return 0;
    };
  } else {
    fd = ::open(db_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
    db_size = static_cast<std::uint64_t>(st.st_size);
    read = [fd](unsigned char* out, std::size_t n, std::uint64_t offset) {
      std::size_t got = 0;
      while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r < 0 ? errno : EIO;
        got += static_cast<std::size_t>(r);
      }
      return 0;
    };
  }
  if (db_size > kMaxEntryBytes) return fail("Large file option has not been set");

  std::string escrow_bytes;
  std::error_code ec;
  const bool with_escrow = fs::exists(escrow_path, ec) && !ec;
  if (!with_escrow) {
    log::warn(kLog,
              "[backup] No {} sidecar — backup recovery is not set up; this archive can only be restored on THIS "
              "machine. Call ensure_backup_escrow first.",
              kEscrowEntry);
  } else {
    std::ifstream in(escrow_path, std::ios::binary);
    if (!in) return fail(errno_text(errno));
    escrow_bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return fail(errno_text(errno));
  }

  FileOut file;
  file.fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd < 0) return fail(errno_text(errno));
  struct OutCloser {
    int& fd;
    ~OutCloser() {
      if (fd >= 0) ::close(fd);
    }
  } out_closer{file.fd};

  // The database entry: its local header is written again once the data's CRC and size are known.
  std::vector<ZipEntry> entries;
  ZipEntry db{.name = kDatabaseEntry, .size = db_size, .offset = 0};
  const std::string blank = local_header(db, when);
  if (int e = file.write(blank.data(), blank.size()); e != 0) return fail(errno_text(e));
  if (db_size == 0) {
    auto data = deflate_all({});
    if (!data) return std::unexpected(data.error());
    if (int e = file.write(data->data(), data->size()); e != 0) return fail(errno_text(e));
    db.crc = 0;
    db.comp_size = data->size();
  } else {
    DeflateWriter writer(std::move(read), db_size, deflate_threads());
    auto w = writer.write_to(file);
    if (!w) return std::unexpected(w.error());
    db.crc = w->crc;
    db.comp_size = w->comp_size;
  }
  const std::string header = local_header(db, when);
  for (std::size_t done = 0; done < header.size();) {
    const ssize_t n = ::pwrite(file.fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  entries.push_back(db);

  if (with_escrow) {
    auto data = deflate_all(escrow_bytes);
    if (!data) return std::unexpected(data.error());
    ZipEntry esc{.name = kEscrowEntry,
                 .crc = util::crc32(0, escrow_bytes.data(), escrow_bytes.size()),
                 .comp_size = data->size(),
                 .size = escrow_bytes.size(),
                 .offset = file.at};
    const std::string h = local_header(esc, when);
    std::vector<iovec> iov{{const_cast<char*>(h.data()), h.size()}, {data->data(), data->size()}};
    if (int e = file.write(iov); e != 0) return fail(errno_text(e));
    entries.push_back(esc);
  }
  // Without ZIP64 records every size and offset must fit in 32 bits.
  if (file.at > 0xffffffffULL) return fail("Large file option has not been set");
  const std::string directory = central_directory(entries, when, file.at);
  if (int e = file.write(directory.data(), directory.size()); e != 0) return fail(errno_text(e));
  const int fd_out = file.fd;
  file.fd = -1;
  if (::close(fd_out) != 0) return fail(errno_text(errno));
  return {};
}

Result<void> fsync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(errno_text(err));
  return {};
}

// Gives the finished file its final name, never replacing an existing one.
Result<void> publish(const fs::path& finished, const fs::path& final_path) {
  if (::link(finished.c_str(), final_path.c_str()) == 0) {
    ::unlink(finished.c_str());
    return {};
  }
  int err = errno;
  if (err == EEXIST) return fail(fmt::format("BACKUP_EXISTS: {} already exists", lossy(final_path)));
  // File systems without hard links: a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, finished.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return {};
  err = errno;
  if (err == EEXIST) return fail(fmt::format("BACKUP_EXISTS: {} already exists", lossy(final_path)));
  return fail(errno_text(err));
}

// ---------------------------------------------------------------- ZIP reading

// The reader's texts for libzip's error codes.
std::string read_error_text(int code, std::string_view detail) {
  switch (code) {
    case ZIP_ER_NOENT: return "specified file not found in archive";
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD: return "unsupported Zip archive: Password required to decrypt file";
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_MULTIDISK:
    case ZIP_ER_OPNOTSUPP: return fmt::format("unsupported Zip archive: {}", detail);
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_CRC:
    case ZIP_ER_EOF:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return fmt::format("invalid Zip archive: {}", detail);
    default: return fmt::format("i/o error: {}", detail);
  }
}

std::string read_error(zip_error_t* e) { return read_error_text(zip_error_code_zip(e), zip_error_strerror(e)); }

struct ZipReader {
  zip_t* za = nullptr;
  ~ZipReader() {
    if (za) zip_discard(za);
  }
};

// Decompresses entry `index` into a new temporary file beside `dest` ("<dest>.tmp-XXXXXX", mode 0600);
// the file's path, or the reader's or the system's error (the temporary file is then removed).
Result<fs::path> extract_to_temp(zip_t* za, zip_uint64_t index, const fs::path& dest) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return fail(read_error(zip_get_error(za)));
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
    return fail("unsupported Zip archive: Password required to decrypt file");
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return fail(read_error(zip_get_error(za)));
  std::string tmpl = dest.string() + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    zip_fclose(zf);
    return fail(errno_text(err));
  }
  ::fchmod(fd, 0600);
  auto bail = [&](std::string text) -> Result<fs::path> {
    zip_fclose(zf);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(std::move(text));
  };
  static thread_local char buf[1 << 16];
  std::uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) return bail(read_error(zip_file_get_error(zf)));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    zip_int64_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return bail(errno_text(errno));
      }
      off += w;
    }
  }
  if ((st.valid & ZIP_STAT_SIZE) && total != st.size)
    return bail("invalid Zip archive: the entry is shorter than its recorded size");
  if (::fsync(fd) != 0) return bail(errno_text(errno));
  zip_fclose(zf);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return fail(errno_text(err));
  }
  return fs::path(tmpl);
}

// Replaces the escrow file with the archive's copy when it reads as an escrow record; every failure is
// logged and ignored (the existing escrow file then stays as it was).
void take_escrow(zip_t* za, const fs::path& escrow_path) {
  zip_int64_t index = zip_name_locate(za, std::string(kEscrowEntry).c_str(), 0);
  if (index < 0) return;
  auto tmp = extract_to_temp(za, static_cast<zip_uint64_t>(index), escrow_path);
  if (!tmp) {
    log::warn(kLog, "[backup] The archive's {} was not restored: {}", kEscrowEntry, tmp.error().message);
    return;
  }
  std::ifstream in(*tmp, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::error_code ec;
  if (!records::read_backup_escrow(text)) {
    log::warn(kLog, "[backup] The archive's {} is not an escrow record; the existing one is kept", kEscrowEntry);
    fs::remove(*tmp, ec);
    return;
  }
  fs::rename(*tmp, escrow_path, ec);
  if (ec) {
    log::warn(kLog, "[backup] The archive's {} was not restored: {}", kEscrowEntry, ec.message());
    fs::remove(*tmp, ec);
  }
}

std::int64_t mtime_secs(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

}  // namespace

// ---------------------------------------------------------------- public

std::string archive_file_name(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return fmt::format("zembra_backup_{}.zmbr", buf);
}

DosTime dos_time(std::chrono::system_clock::time_point utc) {
  std::time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {0x21, 0};
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return {0x21, 0};  // 1980-01-01 00:00:00
  DosTime d;
  d.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  d.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return d;
}

Result<void> create_archive(const fs::path& db_path, const fs::path& archive_path, const BackupOptions& options) {
  platform::Clock& clock = options.clock ? *options.clock : platform::real_clock();
  std::lock_guard lock(backup_mutex());
  const DosTime when = dos_time(clock.now());
  std::error_code ec;
  if (fs::exists(archive_path, ec)) return fail(fmt::format("BACKUP_EXISTS: {} already exists", lossy(archive_path)));

  const fs::path partial = with_suffix(archive_path, ".partial");
  auto image = StableImage::hold(db_path, options, clock);
  if (!image) return std::unexpected(image.error());
  Result<void> r = write_zip(partial, db_path, image->file(), db_path.parent_path() / kEscrowEntry, when);
  image->end();
  if (r) r = fsync_file(partial);
  if (r) r = publish(partial, archive_path);
  if (!r) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  return r;
}

bool is_backup_file(const fs::path& path) { return path.extension() == ".zmbr"; }

Result<std::optional<fs::path>> find_latest_backup(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::optional<fs::path> best;
  std::int64_t best_ns = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_backup_file(p.filename())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (!best || ns >= best_ns) {
      best = p;
      best_ns = ns;
    }
  }
  return best;
}

Result<void> restore_archive(const fs::path& archive_path, const fs::path& db_path) {
  // 1. The archive file itself.
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  ::close(fd);
  // 2. The ZIP directory, checked for consistency.
  ZipReader reader;
  int zerr = 0;
  reader.za = zip_open(archive_path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &zerr);
  if (!reader.za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = read_error(&e);
    zip_error_fini(&e);
    return fail(text);
  }
  // 3. The database entry, whole, decompressed and checked before anything changes.
  zip_int64_t index = zip_name_locate(reader.za, std::string(kDatabaseEntry).c_str(), 0);
  if (index < 0) return fail("specified file not found in archive");
  const fs::path staged = db::staged_restore_path(db_path);
  auto tmp = extract_to_temp(reader.za, static_cast<zip_uint64_t>(index), staged);
  if (!tmp) return std::unexpected(tmp.error());
  // 4. Only now the escrow (its failures are not reported).
  if (db_path.has_parent_path()) take_escrow(reader.za, db_path.parent_path() / kEscrowEntry);
  // 5. The database waits for the next start.
  std::error_code ec;
  fs::rename(*tmp, staged, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(*tmp, ignored);
    return fail(ec.message());
  }
  return {};
}

Result<std::vector<records::BackupEntry>> list_backups(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / kBackupsFolder;
  std::vector<records::BackupEntry> out;
  struct stat fst {};
  if (::stat(folder.c_str(), &fst) != 0) return out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (!is_backup_file(p.filename())) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    out.push_back(records::BackupEntry{lossy(p.filename()), lossy(p), static_cast<std::uint64_t>(st.st_size),
                                       mtime_secs(st)});
  }
  std::stable_sort(out.begin(), out.end(), [](const records::BackupEntry& a, const records::BackupEntry& b) {
    return a.created_at_secs > b.created_at_secs;
  });
  return out;
}

Result<void> delete_backup(const fs::path& app_data_dir, const std::string& path) {
  std::error_code ec;
  fs::path folder = fs::canonical(app_data_dir / kBackupsFolder, ec);
  if (ec) return fail(fmt::format("Cannot resolve backup dir: {}", ec.message()));
  fs::path file = fs::canonical(fs::path(path), ec);
  if (ec) return fail(fmt::format("Cannot resolve path: {}", ec.message()));
  auto f = folder.begin();
  auto p = file.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == file.end() || *p != *f) return fail("Path is outside the backup directory");
  }
  if (!is_backup_file(file)) return fail("Not a .zmbr backup file");
  fs::remove(file, ec);
  if (ec) return fail(ec.message());
  return {};
}

Result<void> export_backup(const std::string& src_path, const std::string& dest_path) {
  struct stat st {};
  if (::stat(src_path.c_str(), &st) != 0) return fail(fmt::format("Backup file not found: {}", src_path));
  if (!is_backup_file(fs::path(src_path))) return fail("Not a .zmbr backup file");
  const fs::path dest(dest_path);
  if (dest.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (auto r = util::copy_file_atomic(src_path, dest); !r)
    return fail(fmt::format("Export failed: {}", r.error().message));
  log::info(kLog, "[backup] Exported {} → {}", src_path, dest_path);
  return {};
}

}  // namespace zembra::backup
