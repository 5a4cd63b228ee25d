#include "vault/index_folder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "config/store.h"
#include "extractor/extractor.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/heap.h"
#include "platform/runtime.h"
#include "platform/sysinfo.h"
#include "spell/upkeep.h"
#include "util/blake3.h"
#include "util/utf8.h"
#include "util/uuid.h"
#include "vault/chunking.h"
#include "vault/node_id.h"
#include "vault/purge.h"
#include "vault/spell_rebuild.h"

namespace fs = std::filesystem;

namespace zembra::vault {

namespace {

// The chunks of a document as the one JSON array the chunk insert reads (invalid UTF-8 replaced).
std::string chunk_array(const std::vector<std::string>& chunks) {
  if (chunks.empty()) return {};
  return nlohmann::json(chunks).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What one document writes, computed before the writer needs it: the writer only binds and steps.
struct DocumentRows {
  std::string source_path;
  std::string filename;
  std::int64_t size = 0;
  std::string hash;
  std::string chunks;   // chunk_array(); empty when there are none
  std::string task_id;  // the EMBED_DOCUMENT task's id
};

// The statements of write_document_rows, prepared once for a run of documents on one connection. They
// are reset after every use, so none is in progress at a commit.
//
// The full-text index flushes its pending terms whenever a statement that writes through it ends, so the
// chunks of several documents go in together: `write_row` stores a document's row and keeps its chunks and
// task, `flush` inserts what was kept in one statement (one index segment for a group of small files
// rather than one per file). Until then a document has its row but no chunks: the caller flushes before
// it commits, inside the same transaction.
class DocumentStatements {
 public:
  // The documents whose chunks one statement inserts at most.
  static constexpr int kGroupDocuments = 16;

  static Result<DocumentStatements> prepare(db::Connection& conn) {
    auto insert_document = conn.prepare(
        "INSERT INTO documents (source_path, filename, size_bytes, hash_blake3, indexed_by_node_id)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5) RETURNING id");
    if (!insert_document) return std::unexpected(insert_document.error());
    // Document g's id is ?(2g+1) and its chunks the JSON array ?(2g+2); a slot left unbound (NULL) gives
    // no rows.
    std::string arms;
    for (int g = 0; g < kGroupDocuments; ++g)
      arms += fmt::format("{}SELECT {} AS g, ?{} AS doc_id, value, key FROM json_each(?{})", g ? " UNION ALL " : "", g,
                          2 * g + 1, 2 * g + 2);
    auto insert_chunks = conn.prepare("INSERT INTO document_chunks (doc_id, content, chunk_index)\n"
                                      "             SELECT doc_id, value, CAST(key AS INTEGER) FROM (" +
                                      arms + ") ORDER BY g, key");
    if (!insert_chunks) return std::unexpected(insert_chunks.error());
    auto insert_task = conn.prepare(
        "INSERT INTO task_queue (id, task_type, payload, status)\n"
        "             VALUES (?1, 'EMBED_DOCUMENT', ?2, 'PENDING')");
    if (!insert_task) return std::unexpected(insert_task.error());
    return DocumentStatements(std::move(*insert_document), std::move(*insert_chunks), std::move(*insert_task));
  }

  // The document's row, its chunks and task kept for `flush`; Duplicate when another row holds the same
  // content meanwhile (nothing written then).
  Result<Stored> write_row(db::Connection& conn, std::optional<std::int64_t> revive_id, DocumentRows& rows,
                           const std::string& node_id) {
    std::int64_t doc_id = 0;
    if (revive_id) {
      doc_id = *revive_id;
      // vec0 and pq_codes have no cascade: the old chunks' vectors and codes go first (absent tables are fine).
      (void)conn.execute("DELETE FROM vec_embeddings WHERE document_chunk_id IN "
                         "(SELECT id FROM document_chunks WHERE doc_id = ?1)",
                         {doc_id});
      (void)conn.execute("DELETE FROM pq_codes WHERE chunk_id IN (SELECT id FROM document_chunks WHERE doc_id = ?1)",
                         {doc_id});
      if (auto r = conn.execute("DELETE FROM document_chunks WHERE doc_id = ?1", {doc_id}); !r)
        return std::unexpected(r.error());
      if (auto r = conn.execute("UPDATE documents SET is_deleted = FALSE, source_path = ?2, filename = ?3,\n"
                                "                 size_bytes = ?4, updated_at = CURRENT_TIMESTAMP, indexed_by_node_id = ?5\n"
                                "             WHERE id = ?1",
                                {doc_id, rows.source_path, rows.filename, rows.size, node_id});
          !r)
        return std::unexpected(r.error());
    } else {
      auto id = run_for_id(insert_document_, {rows.source_path, rows.filename, rows.size, rows.hash, node_id});
      if (!id) {
        // Another run stored the same content meanwhile: this file is a duplicate of it.
        if (id.error().message.find("UNIQUE constraint failed: documents.hash_blake3") != std::string::npos)
          return Stored::Duplicate;
        return std::unexpected(id.error());
      }
      doc_id = *id;
    }
    pending_.push_back({doc_id, std::move(rows.chunks), std::move(rows.task_id)});
    pending_bytes_ += pending_.back().chunks.size();
    return Stored::Queued;
  }

  // Whether the chunks kept are enough for one statement.
  bool group_full() const {
    return pending_.size() >= static_cast<std::size_t>(kGroupDocuments) || pending_bytes_ >= kGroupBytes;
  }
  bool has_pending() const { return !pending_.empty(); }

  // Inserts the chunks and tasks kept, in the order their documents were written.
  Result<void> flush() {
    std::vector<Pending> group;
    group.swap(pending_);
    pending_bytes_ = 0;
    for (std::size_t first = 0; first < group.size(); first += kGroupDocuments) {
      const std::size_t end = std::min(group.size(), first + kGroupDocuments);
      Result<void> r;
      for (std::size_t i = first; r && i < end; ++i) {
        if (group[i].chunks.empty()) continue;
        const int g = static_cast<int>(i - first);
        r = insert_chunks_.bind(2 * g + 1, group[i].doc_id);
        if (r) r = insert_chunks_.bind(2 * g + 2, group[i].chunks);
      }
      if (r) r = insert_chunks_.run();
      insert_chunks_.reset();
      if (!r) return r;
    }
    for (const auto& doc : group)
      if (auto r = run(insert_task_, {doc.task_id, std::to_string(doc.doc_id)}); !r) return r;
    return {};
  }

  // What was kept is dropped (the caller rolled the transaction back).
  void discard() {
    pending_.clear();
    pending_bytes_ = 0;
  }

 private:
  // Chunks kept past this are inserted (the index flushes its pending terms at about 1 MiB anyway).
  static constexpr std::size_t kGroupBytes = 4u << 20;

  struct Pending {
    std::int64_t doc_id;
    std::string chunks;  // chunk_array(); empty when there are none
    std::string task_id;
  };

  DocumentStatements(db::Statement insert_document, db::Statement insert_chunks, db::Statement insert_task)
      : insert_document_(std::move(insert_document)),
        insert_chunks_(std::move(insert_chunks)),
        insert_task_(std::move(insert_task)) {}

  static Result<void> run(db::Statement& st, db::Params params) {
    auto r = st.bind_all(params);
    if (r) r = st.run();
    st.reset();
    return r;
  }

  // The id the statement's RETURNING gives.
  static Result<std::int64_t> run_for_id(db::Statement& st, db::Params params) {
    Result<std::int64_t> out = fail("INSERT ... RETURNING id gave no row");
    if (auto b = st.bind_all(params); !b) {
      out = std::unexpected(b.error());
    } else if (auto row = st.step(); !row) {
      out = std::unexpected(row.error());
    } else if (*row) {
      out = st.column_int(0);
    }
    st.reset();
    return out;
  }

  db::Statement insert_document_;
  db::Statement insert_chunks_;
  db::Statement insert_task_;
  std::vector<Pending> pending_;
  std::size_t pending_bytes_ = 0;
};

}  // namespace

Result<Stored> write_document_rows(db::Connection& conn, std::optional<std::int64_t> revive_id,
                                   const std::string& source_path, const std::string& filename, std::int64_t size,
                                   const std::string& hash, const std::string& node_id,
                                   const std::vector<std::string>& chunks) {
  auto statements = DocumentStatements::prepare(conn);
  if (!statements) return std::unexpected(statements.error());
  DocumentRows rows{source_path, filename, size, hash, chunk_array(chunks), util::uuid_v4()};
  auto stored = statements->write_row(conn, revive_id, rows, node_id);
  if (!stored || *stored == Stored::Duplicate) return stored;
  if (auto r = statements->flush(); !r) return std::unexpected(r.error());
  return stored;
}

namespace {

constexpr std::string_view kLog = "vault";

// The file's bytes: opened without blocking, a regular file only, at most `max_bytes`.
std::expected<std::string, platform::FileReadError> read_bytes(const fs::path& path, std::uint64_t max_bytes) {
  return platform::read_regular_file(path, max_bytes);
}

// The part of the file name after its last dot; none for a name whose only dot leads it, or when it is not
// valid UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

void emit_indexing(platform::EventSink* events, const nlohmann::json& payload);

// The writer's statements for a run, prepared once: the content look-up and the document's rows.
class DocumentWriter {
 public:
  static Result<DocumentWriter> prepare(db::Connection& conn) {
    auto rows = DocumentStatements::prepare(conn);
    if (!rows) return std::unexpected(rows.error());
    auto find = conn.prepare("SELECT id, is_deleted FROM documents WHERE hash_blake3 = ?1 AND indexed_by_node_id = ?2");
    if (!find) return std::unexpected(find.error());
    return DocumentWriter(conn, std::move(*rows), std::move(*find));
  }

  struct Existing {
    std::int64_t id = 0;
    bool deleted = false;
  };
  // This device's document of this content, live or soft-deleted (another device's copy of the same
  // bytes is that device's: this file is indexed here all the same).
  Result<std::optional<Existing>> find(const std::string& hash, const std::string& node_id) {
    std::optional<Existing> out;
    auto b = find_.bind(1, hash);
    if (b) b = find_.bind(2, node_id);
    auto row = b ? find_.step() : Result<bool>(std::unexpected(b.error()));
    if (row && *row) out = Existing{find_.column_int(0), find_.column_int(1) != 0};
    find_.reset();
    if (!row) return std::unexpected(row.error());
    return out;
  }

  // The document in the open transaction; its chunks and task may follow with a later document's
  // (`flush`, which the batch runs before it commits). An error leaves the transaction to be rolled back.
  Result<Stored> store(std::optional<std::int64_t> revive_id, DocumentRows& rows, const std::string& node_id) {
    auto stored = statements_.write_row(conn_, revive_id, rows, node_id);
    if (stored && *stored == Stored::Queued && statements_.group_full())
      if (auto r = statements_.flush(); !r) return std::unexpected(r.error());
    return stored;
  }

  Result<void> flush() { return statements_.has_pending() ? statements_.flush() : Result<void>{}; }
  void discard() { statements_.discard(); }

 private:
  DocumentWriter(db::Connection& conn, DocumentStatements statements, db::Statement find)
      : conn_(conn), statements_(std::move(statements)), find_(std::move(find)) {}

  db::Connection& conn_;
  DocumentStatements statements_;
  db::Statement find_;
};

// The writer's transactions: documents that are ready one after the other share one transaction, which is
// committed when it has been open kMaxOpen, at kBatchDocuments documents, and at the end. Commits are what
// the encrypted write-ahead log pays for, page by page; a transaction per document rewrote the same index
// pages for every one. Each document is whole or absent at every commit: the chunks kept back are inserted
// first, and a failure rolls the whole batch back (the walk stops there; the next run stores those files).
// The progress events of a batch go out once it is committed.
class WriteBatch {
 public:
  WriteBatch(db::Connection& conn, DocumentWriter& writer, platform::EventSink* events)
      : conn_(conn), writer_(writer), events_(events) {}
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  // A walk that stops early (an exception, an error of its own) keeps the documents it stored whole.
  ~WriteBatch() { (void)commit(); }

  Result<void> open() {
    if (open_) return {};
    if (auto r = conn_.exec("BEGIN IMMEDIATE"); !r) return r;
    open_ = true;
    opened_at_ = std::chrono::steady_clock::now();
    return {};
  }

  // Other writers wait while a batch is open: one open longer than this is committed at the next chance.
  Result<void> commit_if_old() {
    if (open_ && std::chrono::steady_clock::now() > deadline()) return commit();
    return {};
  }

  bool is_open() const { return open_; }
  // When the open batch is due to be committed.
  std::chrono::steady_clock::time_point deadline() const { return opened_at_ + kMaxOpen; }

  // A document stored in the open batch; its event goes out with the commit.
  Result<void> stored(nlohmann::json event) {
    events_pending_.push_back(std::move(event));
    if (++documents_ >= kBatchDocuments) return commit();
    return {};
  }

  Result<void> commit() {
    if (!open_) return {};
    if (auto r = writer_.flush(); !r) {
      rollback();
      return r;
    }
    open_ = false;
    documents_ = 0;
    if (auto r = conn_.exec("COMMIT"); !r) {
      (void)conn_.exec("ROLLBACK");
      events_pending_.clear();
      return r;
    }
    for (auto& ev : events_pending_) emit_indexing(events_, ev);
    events_pending_.clear();
    return {};
  }

  // Nothing of the open batch is kept.
  void rollback() {
    writer_.discard();
    events_pending_.clear();
    documents_ = 0;
    if (!open_) return;
    open_ = false;
    (void)conn_.exec("ROLLBACK");
  }

 private:
  static constexpr int kBatchDocuments = 64;
  static constexpr std::chrono::milliseconds kMaxOpen{100};
  db::Connection& conn_;
  DocumentWriter& writer_;
  platform::EventSink* events_;
  bool open_ = false;
  std::chrono::steady_clock::time_point opened_at_;
  int documents_ = 0;
  std::vector<nlohmann::json> events_pending_;
};


}  // namespace

std::string serialize_index_report(const VaultIndexReport& report) { return records::to_json(report); }

std::optional<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // An entry that fails midway ends this folder's listing with what was read so far.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  return out;
}

bool is_indexable_extension(std::string_view extension) {
  static const std::set<std::string, std::less<>> kExtensions = {
      "c",   "h",   "md",  "rs",  "ts",  "js",  "py",  "go",   "cs",   "rb",   "sh",   "txt",
      "pdf", "rtf", "csv", "yml", "tsx", "cpp", "sql", "docx", "json", "yaml", "toml", "java"};
  return kExtensions.contains(utf8::to_lower(extension));
}

std::optional<std::string> hash_file(const fs::path& path) {
  auto bytes = read_bytes(path, platform::kDefaultMaxFileBytes);
  if (!bytes) return std::nullopt;
  return util::blake3_hex(*bytes);
}

Result<std::string> document_text(std::string_view extension, std::string_view bytes) {
  auto text = extractor::extract_text(extension, bytes);
  if (!text) return std::unexpected(text.error());
  if (utf8::trim(*text).empty()) return fail("File appears to contain no extractable text");
  return text;
}

Result<std::string> read_document_text(const fs::path& path) {
  std::string ext = utf8::to_lower(extension_of(path).value_or(""));
  auto bytes = read_bytes(path, platform::kDefaultMaxFileBytes);
  if (!bytes) return fail("Cannot read file: " + bytes.error().message);
  return document_text(ext, *bytes);
}

namespace {

void emit_indexing(platform::EventSink* events, const nlohmann::json& payload) {
  if (events == nullptr) return;
  try {
    events->emit_all("vault-indexing", payload);
  } catch (...) {
  }
}

// Visits every entry under `root` depth first, each folder's entries in the order the lister gives them;
// links to folders are not descended into (the root itself is followed). A folder that cannot be listed
// is left out and the walk goes on. `visit` stops the walk with its error.
Result<void> walk_entries(const fs::path& root, const ListFolder& list, const std::function<Result<void>(const fs::path&)>& visit) {
  struct Level {
    std::vector<fs::path> entries;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  if (auto first = list(root)) stack.push_back({std::move(*first)});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::path entry = top.entries[top.next++];
    if (auto r = visit(entry); !r) return r;
    std::error_code ec;
    const auto status = fs::symlink_status(entry, ec);
    if (!ec && fs::is_directory(status)) {
      if (auto inner = list(entry)) stack.push_back({std::move(*inner)});
    }
  }
  return {};
}

// One file of the walk, in the walk's order. The workers fill in the read, the hash and the chunks; the
// writer stores it. A file the walk already knows to skip (no indexable extension) needs no worker.
struct WalkItem {
  fs::path file;
  std::string ext;  // lower case
  bool skip_only = false;
  // Filled by a worker.
  std::optional<platform::FileReadError> read_error;
  DocumentRows rows;  // all but the chunks and the task id until the text is extracted
  std::string bytes;  // kept only when extraction was left to the writer
  bool extracted = false;
  std::optional<Error> text_error;  // the text could not be extracted
  std::exception_ptr thrown;
  bool done = false;
  std::uint64_t held = 0;  // the bytes it keeps until it is stored (its chunks, or its bytes)
};

// The item's text, chunks and task id from its bytes. Each form is let go as soon as the next one is made,
// so a file never needs more than about twice its text at once (the bytes and the text, the text and its
// chunks, the chunks and their array).
void extract(WalkItem& item, std::string bytes) {
  auto text = document_text(item.ext, bytes);
  std::string().swap(bytes);
  item.extracted = true;
  if (!text) {
    item.text_error = std::move(text.error());
    return;
  }
  std::vector<std::string> chunks = chunk_text(*text);
  std::string().swap(*text);
  item.rows.chunks = chunk_array(chunks);
  item.rows.task_id = util::uuid_v4();
}

// Reads, hashes, extracts and chunks the files handed to it on its own threads, at most one file per
// thread at a time, each taking the next file as soon as it is free. Waiting for an item gives it back
// complete; what the finished items not yet taken keep is counted (held_bytes). Stopping drops the files
// nobody started.
class ExtractWorkers {
 public:
  ExtractWorkers(const db::DbPool& pool, std::string node_id, std::uint64_t max_bytes, unsigned count)
      : pool_(pool), node_id_(std::move(node_id)), max_bytes_(max_bytes) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ExtractWorkers(const ExtractWorkers&) = delete;
  ExtractWorkers& operator=(const ExtractWorkers&) = delete;
  ~ExtractWorkers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void submit(std::shared_ptr<WalkItem> item) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
    }
    work_.notify_one();
  }

  void wait(const WalkItem& item) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return item.done; });
  }

  // Whether the item is complete by `deadline`.
  bool wait_until(const WalkItem& item, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finished_.wait_until(lock, deadline, [&] { return item.done; });
  }

  bool ready(const WalkItem& item) {
    std::lock_guard lock(mutex_);
    return item.done;
  }

  // What the finished items that were not taken yet keep in memory.
  std::uint64_t held_bytes() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // A finished item was stored (or dropped): its memory no longer counts.
  void taken(const WalkItem& item) {
    std::lock_guard lock(mutex_);
    held_ -= item.held;
  }

 private:
  void run() {
    for (;;) {
      std::shared_ptr<WalkItem> item;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
          lock.unlock();
          platform::release_thread_memory();  // what this thread's arena kept for the largest file
          return;
        }
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        prepare(*item);
      } catch (...) {
        item->thrown = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        item->held = item->rows.chunks.size() + item->bytes.size();
        held_ += item->held;
        item->done = true;
      }
      finished_.notify_all();
    }
  }

  void prepare(WalkItem& item) {
    auto bytes = read_bytes(item.file, max_bytes_);  // read once: the hash and the text come from the same bytes
    if (!bytes) {
      item.read_error = std::move(bytes.error());
      return;
    }
    item.rows.hash = util::blake3_hex(*bytes);
    std::error_code fec;
    const auto size = fs::file_size(item.file, fec);
    item.rows.size = fec ? 0 : static_cast<std::int64_t>(size);
    item.rows.source_path = utf8::to_valid_lossy(item.file.string());
    const std::string name = item.file.filename().string();
    item.rows.filename = utf8::is_valid(name) ? name : "unknown";
    // A file whose content this device keeps already, live, is skipped by the writer: no need to extract it.
    // Only a look that needs no wait; the writer decides again with its own read.
    if (auto now = pool_.query_value_now(
            "SELECT is_deleted FROM documents WHERE hash_blake3 = ?1 AND indexed_by_node_id = ?2", {item.rows.hash, node_id_});
        now && *now && **now && !(***now).as_bool()) {
      item.bytes = std::move(*bytes);
      return;
    }
    extract(item, std::move(*bytes));
  }

  const db::DbPool& pool_;
  const std::string node_id_;
  const std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<WalkItem>> queue_;
  std::uint64_t held_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Copies the write-ahead log into the database file on a thread of its own, every kEvery, while the
// writer goes on with the next documents: the writer's connection does not checkpoint during a run
// (wal_autocheckpoint 0), which took a tenth of its time. A passive checkpoint never blocks the writer.
class Checkpointer {
 public:
  explicit Checkpointer(const db::DbPool& pool) : pool_(pool), thread_([this] { run(); }) {}
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;
  ~Checkpointer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  static constexpr std::chrono::milliseconds kEvery{100};
  static constexpr const char* kCheckpoint = "PRAGMA wal_checkpoint(PASSIVE)";

  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kEvery, [&] { return stop_; })) {
      lock.unlock();
      // An idle connection when there is one: opening another derives the key again.
      if (!pool_.query_value_now(kCheckpoint))
        if (auto conn = pool_.acquire()) (void)(*conn)->exec(kCheckpoint);
      lock.lock();
    }
  }

  const db::DbPool& pool_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// Walks `path` and stores every new document, counting into `report`. A file whose text cannot be read,
// or that is larger than the cap, is listed in `failed` when there is such a list. Stops at the first
// database error.
//
// The files are read and extracted on one thread per core, each worker taking the next file as soon as it
// is free; the writer takes them in the walk's order, so the rows, the counts and the events are those of
// a walk that does one file after the other. The walk runs ahead of the writer as far as kMaxPending files
// and kMaxHeldBytes of finished results allow: far enough that while one large file is extracted the other
// workers go on with the files after it, and the results waiting for it stay bounded.
Result<void> walk_folder(const db::DbPool& pool, platform::EventSink* events, const std::string& path,
                         const std::string& node_id, VaultIndexReport& report, std::vector<VaultIndexFailure>* failed,
                         const WalkOptions& options) {
  // The setting is read before the writer takes its connection: it then borrows the connection the writer
  // goes on with, where reading it while holding the writer's would open another connection, and a new
  // connection derives the database key again (over 100 ms, as long as the rest of a 300-file run).
  const std::uint64_t max_bytes = options.max_file_bytes ? options.max_file_bytes : config::max_file_bytes(pool);
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // One transaction per document, each still atomic; but with the write-ahead log a commit need not wait
  // for the disk (it syncs at checkpoints): a power cut may lose the last documents of a run, never part
  // of one, and the next run indexes them. The connection goes back to the pool with its usual setting.
  (void)(*conn)->exec("PRAGMA synchronous = NORMAL");
  // The writer keeps the pages of its open batch in memory (the usual 2 MB made it write pages to the log
  // before the commit and again at it), and leaves the checkpoints to the Checkpointer.
  (void)(*conn)->exec("PRAGMA cache_size = -8192; PRAGMA wal_autocheckpoint = 0");
  struct Restore {
    db::Connection& c;
    ~Restore() { (void)c.exec("PRAGMA synchronous = FULL; PRAGMA cache_size = -2000; PRAGMA wal_autocheckpoint = 1000"); }
  } restore{**conn};

  const ListFolder& list = options.list_folder ? options.list_folder : list_folder;

  // Files the walk has passed and the writer not stored yet (a few hundred bytes each until finished), and
  // the memory their finished results may keep meanwhile (the chunks of small files, mostly).
  constexpr std::size_t kMaxPending = 4096;
  constexpr std::uint64_t kMaxHeldBytes = 128ull << 20;
  const unsigned worker_count = options.workers ? options.workers : platform::sysinfo::usable_cpu_count();
  auto writer = DocumentWriter::prepare(**conn);
  if (!writer) return std::unexpected(writer.error());
  ExtractWorkers workers(pool, node_id, max_bytes, worker_count);
  Checkpointer checkpointer(pool);
  WriteBatch batch(**conn, *writer, events);
  std::deque<std::shared_ptr<WalkItem>> pending;  // the walk's order

  // Stores the oldest pending file, waiting for its worker when needed.
  auto store_front = [&]() -> Result<void> {
    const std::shared_ptr<WalkItem> item = std::move(pending.front());
    pending.pop_front();
    if (item->skip_only) {
      ++report.skipped;
      return {};
    }
    // An open batch waits for the next file until it is due (so other writers still wait at most kMaxOpen
    // for the lock), then it is committed and the writer waits on. Committing whenever the next file was
    // not finished yet took more than a third of the writer's time.
    if (!workers.ready(*item) && !(batch.is_open() && workers.wait_until(*item, batch.deadline())))
      if (auto r = batch.commit(); !r) return r;
    workers.wait(*item);
    struct Taken {
      ExtractWorkers& w;
      const WalkItem& i;
      ~Taken() { w.taken(i); }
    } taken{workers, *item};
    if (item->thrown) std::rethrow_exception(item->thrown);
    if (item->read_error) {
      ++report.skipped;
      if (failed && item->read_error->kind == platform::FileReadError::TooLarge)
        failed->push_back({utf8::to_valid_lossy(item->file.string()), item->read_error->message});
      return {};
    }
    const std::string& source_path = item->rows.source_path;

    if (auto r = batch.open(); !r) return r;
    auto existing = writer->find(item->rows.hash, node_id);
    if (!existing) return std::unexpected(existing.error());
    std::optional<std::int64_t> revive;
    if (*existing) {
      if (!(*existing)->deleted) {
        ++report.skipped;
        return {};
      }
      revive = (*existing)->id;
    }
    if (!item->extracted)  // the worker saw it stored and live; it is not any more
      extract(*item, std::move(item->bytes));
    if (item->text_error) {
      ++report.skipped;
      if (failed) failed->push_back({source_path, item->text_error->message});
      return {};
    }
    auto stored = writer->store(revive, item->rows, node_id);
    if (!stored) {
      batch.rollback();
      return std::unexpected(stored.error());
    }
    if (*stored == Stored::Duplicate) {
      ++report.skipped;
      return {};
    }
    ++report.queued;
    nlohmann::json ev;
    ev["queued"] = report.queued;
    ev["skipped"] = report.skipped;
    ev["file"] = source_path;
    ev["done"] = false;
    return batch.stored(std::move(ev));
  };
  // Stores the pending files that need no wait.
  auto store_ready = [&]() -> Result<void> {
    while (!pending.empty() && (pending.front()->skip_only || workers.ready(*pending.front())))
      if (auto r = store_front(); !r) return r;
    return batch.commit_if_old();
  };

  auto walked = walk_entries(fs::path(path), list, [&](const fs::path& file) -> Result<void> {
    std::error_code fec;
    if (!fs::is_regular_file(file, fec)) return {};  // directories, links to directories, vanished entries
    while (!pending.empty() && (pending.size() >= kMaxPending || workers.held_bytes() > kMaxHeldBytes))
      if (auto r = store_front(); !r) return r;
    auto item = std::make_shared<WalkItem>();
    item->file = file;
    const auto ext = extension_of(file);
    if (!ext || !is_indexable_extension(*ext)) {
      item->skip_only = true;
      pending.push_back(std::move(item));
      return store_ready();
    }
    item->ext = utf8::to_lower(*ext);
    workers.submit(item);
    pending.push_back(std::move(item));
    return store_ready();
  });
  if (!walked) return walked;
  while (!pending.empty())
    if (auto r = store_front(); !r) return r;
  return batch.commit();}

// Where the demo vaults live: the build's development folder when one was configured, else the
// resources beside the program.
fs::path demo_base_folder() {
#ifdef ZEMBRA_DEV_RESOURCES_DIR
  if (std::string_view dev = ZEMBRA_DEV_RESOURCES_DIR; !dev.empty()) return fs::path(dev);
#endif
  return platform::paths::resources_dir();
}

}  // namespace

Result<VaultIndexReport> index_folder(const db::DbPool& pool, platform::EventSink* events,
                                      std::shared_ptr<spell::SpellCorrectorSlot> spell_slot, const std::string& path,
                                      const WalkOptions& options) {
  std::error_code ec;
  if (!fs::is_directory(fs::path(path), ec))
    return fail(fmt::format("PATH_NOT_FOUND: '{}' is not a valid directory.", path));
  const std::string node_id = get_or_create_node_id(pool).value_or("");
  if (auto r = pool.execute("INSERT OR IGNORE INTO indexed_folders (path) VALUES (?1)", {path}); !r)
    return std::unexpected(r.error());

  VaultIndexReport report;
  std::vector<VaultIndexFailure> failed;
  auto walked = walk_folder(pool, events, path, node_id, report, &failed, options);
  // The workers' arenas keep what the largest files needed; the run is over, so it goes back.
  platform::release_free_memory();
  if (!walked) return std::unexpected(walked.error());

  nlohmann::json end;
  end["queued"] = report.queued;
  end["skipped"] = report.skipped;
  end["failed"] = nlohmann::json::array();
  for (const auto& f : failed) end["failed"].push_back({{"file", f.file}, {"reason", f.reason}});
  end["file"] = nullptr;
  end["done"] = true;
  emit_indexing(events, end);

  if (const auto purged = purge_stale(pool); purged > 0)
    log::info(kLog, "[vault_index_folder] purged {} stale documents", purged);
  if (spell_slot) {
    platform::shared_runtime().spawn([pool, spell_slot]() -> asio::awaitable<void> {
      auto op = rebuild_spell_after_index(pool, spell_slot);
      co_await std::move(op);
      platform::release_free_memory();  // and what the rebuild read of the chunks
    });
  }
  return report;
}

Result<VaultIndexReport> index_demo_vault(platform::EventSink* events, const db::DbPool& pool,
                                          std::shared_ptr<spell::SpellCorrectorSlot> spell_slot,
                                          std::string_view industry, std::optional<fs::path> base) {
  const std::string name = utf8::to_lower(industry);
  if (name != "legal" && name != "engineering" && name != "healthcare")
    return fail(fmt::format("INVALID_INDUSTRY: '{}' — must be legal, engineering, or healthcare", name));
  const fs::path base_folder = base ? *base : demo_base_folder();
  if (base_folder.empty()) return fail("RESOURCE_DIR_ERROR: the program's folder cannot be determined");
  const fs::path folder = base_folder / "demo_vault" / name;
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    return fail(fmt::format("DEMO_VAULT_NOT_FOUND: path {} does not exist in resources", folder.string()));
  const std::string path = utf8::to_valid_lossy(folder.string());
  if (auto r = pool.execute("INSERT OR IGNORE INTO indexed_folders (path) VALUES (?1)", {path}); !r)
    return std::unexpected(r.error());

  VaultIndexReport report;
  const std::string node_id = get_or_create_node_id(pool).value_or("");
  auto walked = walk_folder(pool, events, folder.string(), node_id, report, nullptr, {});
  platform::release_free_memory();
  if (!walked) return std::unexpected(walked.error());

  nlohmann::json end;
  end["queued"] = report.queued;
  end["skipped"] = report.skipped;
  end["file"] = nullptr;
  end["done"] = true;
  emit_indexing(events, end);

  if (const auto purged = purge_stale(pool); purged > 0)
    log::info(kLog, "[vault_index_demo] purged {} stale documents after demo index", purged);
  if (spell_slot) {
    platform::shared_runtime().spawn([pool, spell_slot]() -> asio::awaitable<void> {
      auto op = rebuild_spell_after_demo(pool, spell_slot);
      co_await std::move(op);
      platform::release_free_memory();  // and what the rebuild read of the chunks
    });
  }
  return report;
}

}  // namespace zembra::vault
