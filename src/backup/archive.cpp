// The backup archive: writing it from a consistent image of the database, reading it back for a
// restore, and the folder of archives.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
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

// The database entry's data: a raw Deflate stream (level 6; pieces that do not compress as stored blocks,
// see incompressible()) of the file, made in 1 MiB pieces on several
// threads and handed to the ZIP writer as already-compressed data. Each piece is compressed with the
// 32 KiB before it as its dictionary and ends on a byte boundary (a sync flush; the last one finishes
// the stream), so the pieces joined are one Deflate stream that any reader inflates; its CRC-32 is the
// pieces' CRCs combined.
class DeflateSource {
 public:
  static constexpr std::size_t kPiece = 1u << 20;
  static constexpr std::size_t kWindow = 32u << 10;

  // Fills the buffer from the file at an offset; 0 or an errno value.
  using ReadAt = std::function<int(unsigned char* out, std::size_t n, std::uint64_t offset)>;

  DeflateSource(ReadAt read, std::uint64_t size, unsigned threads) : read_(std::move(read)), size_(size), threads_(threads) {
    zip_error_init(&error_);
  }
  ~DeflateSource() { zip_error_fini(&error_); }

  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<DeflateSource*>(user)->handle(data, len, cmd);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        if (ahead_.valid()) ahead_.wait();
        ahead_ = {};
        offset_ = 0;
        started_ = 0;
        crc_ = crc32(0L, Z_NULL, 0);
        comp_size_ = 0;
        out_.clear();
        out_piece_ = 0;
        out_pos_ = 0;
        dict_.clear();
        finished_ = false;
        return 0;
      case ZIP_SOURCE_READ: {
        auto* dst = static_cast<char*>(data);
        zip_uint64_t done = 0;
        while (done < len) {
          if (out_piece_ < out_.size() && out_pos_ == out_[out_piece_].size) {
            ++out_piece_;
            out_pos_ = 0;
            continue;
          }
          if (out_piece_ == out_.size()) {
            if (finished_) break;
            if (!next_batch()) return -1;
            continue;
          }
          const Bytes& piece = out_[out_piece_];
          std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len - done, piece.size - out_pos_));
          std::memcpy(dst + done, piece.data.get() + out_pos_, n);
          out_pos_ += n;
          done += n;
        }
        return static_cast<zip_int64_t>(done);
      }
      case ZIP_SOURCE_CLOSE: return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = size_;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_NONE;
        if (finished_) {
          st->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
          st->crc = static_cast<zip_uint32_t>(crc_);
          st->comp_size = comp_size_;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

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
    Bytes out;
    uLong crc = 0;
    bool ok = true;
  };

  // True when a level-6 Deflate of a sample of the piece saves nothing. Encrypted database pages never
  // compress; for them zlib would search for matches at length and then send stored blocks anyway, so
  // the piece goes out as stored blocks straight away: the same kind of stream, without the search.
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
    z_stream z{};
    const int level = incompressible(p) ? 0 : 6;
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      p.ok = false;
      return;
    }
    // Stored blocks refer to nothing before them: only a compressing piece needs the dictionary.
    if (p.dict_len && level != 0) deflateSetDictionary(&z, p.dict, static_cast<uInt>(p.dict_len));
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

  // One batch of pieces read and compressed: its Deflate bytes (each piece's, in order: handed on as they
  // are, not joined), the CRC of its input, and the input's last 32 KiB (the next batch's dictionary).
  struct Batch {
    bool ok = true;
    int error = 0;  // errno of a failed read; 0 for a compression failure
    std::vector<Bytes> out;
    uLong crc = 0;
    std::uint64_t len = 0;
    std::vector<unsigned char> tail;
  };

  // Reads `want` bytes at `offset` and compresses them with `dict` before them. Runs on a worker while
  // the ZIP writer takes the previous batch.
  static Batch make_batch(const ReadAt* read, std::uint64_t offset, std::size_t want, bool last,
                          std::vector<unsigned char> dict, unsigned threads) {
    Batch b;
    std::unique_ptr<unsigned char[]> in(new unsigned char[want]);  // not zeroed: every byte is read into
    if (int e = (*read)(in.get(), want, offset); e != 0) {
      b.ok = false;
      b.error = e;
      return b;
    }
    std::vector<Piece> pieces;
    for (std::size_t at = 0; at < want; at += kPiece) {
      Piece p;
      p.in = in.get() + at;
      p.len = std::min(kPiece, want - at);
      if (at == 0) {
        p.dict = dict.data();
        p.dict_len = dict.size();
      } else {
        p.dict_len = std::min(kWindow, at);
        p.dict = in.get() + at - p.dict_len;
      }
      p.last = last && at + p.len == want;
      pieces.push_back(std::move(p));
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next++) < pieces.size();) compress(pieces[i]);
    };
    std::vector<std::thread> pool;
    const std::size_t helpers = std::min<std::size_t>(threads, pieces.size()) - 1;
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();

    b.crc = crc32(0L, Z_NULL, 0);
    for (Piece& p : pieces) {
      if (!p.ok) {
        b.ok = false;
        return b;
      }
      b.crc = crc32_combine(b.crc, p.crc, static_cast<z_off_t>(p.len));
      b.out.push_back(std::move(p.out));
    }
    b.len = want;
    // Every batch but the last is longer than the window: its tail is the next batch's dictionary.
    const std::size_t keep = std::min(kWindow, want);
    b.tail.assign(in.get() + want - keep, in.get() + want);
    return b;
  }

  // Starts reading and compressing the batch after the one last started.
  void start_next() {
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(kPiece) * threads_ * 2, size_ - started_));
    const bool last = started_ + want == size_;
    ahead_ = std::async(std::launch::async, make_batch, &read_, started_, want, last, dict_, threads_);
    started_ += want;
  }

  // Takes the batch being prepared into out_ and starts the one after it.
  bool next_batch() {
    if (!ahead_.valid()) start_next();
    Batch b = ahead_.get();
    if (!b.ok) {
      if (b.error != 0)
        zip_error_set(&error_, ZIP_ER_READ, b.error);
      else
        zip_error_set(&error_, ZIP_ER_ZLIB, 0);
      return false;
    }
    out_ = std::move(b.out);
    out_piece_ = 0;
    out_pos_ = 0;
    crc_ = crc32_combine(crc_, b.crc, static_cast<z_off_t>(b.len));
    for (const auto& piece : out_) comp_size_ += piece.size;
    dict_ = std::move(b.tail);
    offset_ += b.len;
    finished_ = offset_ == size_;
    if (!finished_) start_next();
    return true;
  }

  ReadAt read_;
  std::uint64_t size_;
  unsigned threads_;
  std::uint64_t offset_ = 0;
  uLong crc_ = 0;
  std::uint64_t comp_size_ = 0;
  std::uint64_t started_ = 0;  // input handed to batches so far
  std::future<Batch> ahead_;
  std::vector<unsigned char> dict_;
  std::vector<Bytes> out_;        // the taken batch's pieces
  std::size_t out_piece_ = 0;     // the piece being handed on, and how far
  std::size_t out_pos_ = 0;
  bool finished_ = false;
  zip_error_t error_;
};

unsigned deflate_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

// ---------------------------------------------------------------- ZIP writing

std::string zip_text(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

// Entry time and Unix mode; with `compress` the writer deflates the data at level 6 (otherwise the data
// arrives deflated already).
Result<void> set_entry_settings(zip_t* za, zip_int64_t index, DosTime when, bool compress) {
  if ((compress && zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0) ||
      zip_file_set_dostime(za, static_cast<zip_uint64_t>(index), when.time, when.date, 0) != 0 ||
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | 0600) << 16) != 0)
    return fail(zip_text(za));
  return {};
}

// Writes the ZIP at `out` from the database file (held still by the caller) and the escrow file (when
// it exists). The file is read through `held`, SQLite's own handle of it, when there is one.
Result<void> write_zip(const fs::path& out, const fs::path& db_file, sqlite3_file* held, const fs::path& escrow_path,
                       DosTime when) {
  DeflateSource::ReadAt read;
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

  int zerr = 0;
  zip_t* za = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(text);
  }
  auto discard = [&](std::string text) -> Result<void> {
    zip_discard(za);
    return fail(std::move(text));
  };

  // An empty file goes through the writer's own compressor; anything else as a ready Deflate stream.
  DeflateSource deflated(std::move(read), db_size, deflate_threads());
  static const char kNothing = 0;
  zip_source_t* db_src = db_size == 0 ? zip_source_buffer(za, &kNothing, 0, 0)
                                      : zip_source_function(za, &DeflateSource::callback, &deflated);
  if (!db_src) return discard(zip_text(za));
  zip_int64_t db_index = zip_file_add(za, std::string(kDatabaseEntry).c_str(), db_src, ZIP_FL_ENC_UTF_8);
  if (db_index < 0) {
    zip_source_free(db_src);
    return discard(zip_text(za));
  }
  if (auto r = set_entry_settings(za, db_index, when, /*compress=*/db_size == 0); !r) return discard(r.error().message);

  std::string escrow_bytes;  // must outlive zip_close
  std::error_code ec;
  if (!fs::exists(escrow_path, ec) || ec) {
    log::warn(kLog,
              "[backup] No {} sidecar — backup recovery is not set up; this archive can only be restored on THIS "
              "machine. Call ensure_backup_escrow first.",
              kEscrowEntry);
  } else {
    std::ifstream in(escrow_path, std::ios::binary);
    if (!in) return discard(errno_text(errno));
    escrow_bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return discard(errno_text(errno));
    zip_source_t* esc_src = zip_source_buffer(za, escrow_bytes.data(), escrow_bytes.size(), 0);
    if (!esc_src) return discard(zip_text(za));
    zip_int64_t esc_index = zip_file_add(za, std::string(kEscrowEntry).c_str(), esc_src, ZIP_FL_ENC_UTF_8);
    if (esc_index < 0) {
      zip_source_free(esc_src);
      return discard(zip_text(za));
    }
    if (auto r = set_entry_settings(za, esc_index, when, /*compress=*/true); !r) return discard(r.error().message);
  }
  if (zip_close(za) != 0) return discard(zip_text(za));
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
