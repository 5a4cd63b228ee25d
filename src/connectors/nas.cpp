#include "connectors/nas.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "config/sealing.h"
#include "config/store.h"
#include "connectors/documents.h"
#include "connectors/registry.h"
#include "extractor/extractor.h"
#include "platform/files.h"
#include "platform/log.h"
#include "records/record.h"
#include "util/utf8.h"

namespace zembra::connector_nas {

namespace {

constexpr std::string_view kLog = "connector_nas";

// The most files written in one transaction.
constexpr std::size_t kWriteBatchFiles = 64;

// The non-empty "/"-separated parts of a path.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return parts;
}

// The listing root as a place on the server: the share and the sub-path's parts.
connectors::SmbLocation root_location(const records::NasCredentials& c, std::string_view sub) {
  return {c.host, 0, c.share, split_path(sub)};
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The UNC path of an entry below the listing root.
std::string unc_below(const std::string& root, const std::vector<std::string>& relative) {
  return relative.empty() ? root : root + "\\" + joined(relative, '\\');
}

}  // namespace

Result<records::NasCredentials> parse_credentials(std::string_view text) {
  // The reader's message would quote a password of the wrong type.
  if (auto checked = config::check_password_is_text(text); !checked) return std::unexpected(checked.error());
  auto creds = records::from_json<records::NasCredentials>(text);
  if (!creds) return fail(fmt::format("Invalid NAS credentials JSON: {}", creds.error().message));
  return creds;
}

std::string sub_path(std::string_view root) {
  while (root.starts_with("//")) root.remove_prefix(2);
  const auto slash = root.find('/');
  if (slash == std::string_view::npos) return {};
  root.remove_prefix(slash + 1);
  while (root.starts_with('/')) root.remove_prefix(1);
  return std::string(root);
}

std::string listing_root(const records::NasCredentials& c, std::string_view sub) {
  std::string out = "\\\\" + c.host + "\\" + c.share;
  if (!sub.empty()) {
    out += '\\';
    for (char ch : sub) out += ch == '/' ? '\\' : ch;
  }
  return out;
}

bool is_listed_name(std::string_view name) {
  const std::string lower = utf8::to_lower(name);
  for (std::string_view ext : kListedExtensions)
    if (lower.ends_with(fmt::format(".{}", ext))) return true;
  return false;
}

std::string read_and_extract(std::string_view extension, std::string_view name, std::string_view bytes) {
  if (auto text = extractor::extract_text(extension, bytes)) return std::move(*text);
  std::string decoded = utf8::to_valid_lossy(bytes);
  std::size_t visible = 0;
  utf8::for_each_char(decoded, [&](const utf8::Char& c, std::size_t) {
    const char32_t cp = c.code_point;
    if (!(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) ++visible;
  });
  if (visible > 100) return decoded;
  return fmt::format("[binary file: {}]", name);
}

}  // namespace zembra::connector_nas

namespace zembra::connector_nas {

std::uint16_t smb_port() {
  if (const char* v = std::getenv("ZEMBRA_SMB_PORT"); v != nullptr && *v != '\0' && std::string_view(v).size() <= 5) {
    unsigned n = 0;
    for (const char* p = v; *p != '\0'; ++p) {
      if (*p < '0' || *p > '9') return 445;
      n = n * 10 + static_cast<unsigned>(*p - '0');
    }
    if (n >= 1 && n <= 65535) return static_cast<std::uint16_t>(n);
  }
  return 445;
}

namespace {

// A listed file and the size its folder's listing gave.
struct ListedFile {
  std::string path;  // "/"-joined, relative to the listing root
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // Unix seconds, 0 for a time before 1970
};

Result<std::vector<ListedFile>> list_with_sizes(connectors::SmbSession& session, const records::NasCredentials& creds,
                                                std::string_view sub, bool has_threshold, std::int64_t threshold) {
  const std::string root = listing_root(creds, sub);
  std::vector<ListedFile> out;
  auto walked = session.walk(root_location(creds, sub), [&](const connectors::SmbFile& f) {
    if (!is_listed_name(f.relative.back())) return true;
    const std::int64_t modified = std::max<std::int64_t>(f.modified, 0);
    if (has_threshold && modified <= threshold) return true;
    out.push_back({joined(f.relative, '/'), f.size, modified});
    return true;
  });
  if (!walked)
    return fail(fmt::format("Cannot read directory {}: {}", unc_below(root, walked.error().relative),
                            walked.error().system_text));
  return out;
}

// One listed file read and turned into text (or the reason it could not be read).
struct ReadFile {
  std::string listed;
  std::string title;
  Result<std::string> content;
};

// Reads the listed files in order on a thread of its own and turns each into text, a bounded number (and
// amount) of files ahead of the caller, so the share's round trips overlap the database writes. The
// session is used by that thread alone until the reader is gone. Destroying the reader stops it.
class FileReader {
 public:
  FileReader(connectors::SmbSession& session, connectors::SmbLocation start, std::string root,
             const std::vector<ListedFile>& files, std::uint64_t max_file_bytes)
      : session_(session), start_(std::move(start)), root_(std::move(root)), files_(files),
        max_file_bytes_(max_file_bytes) {
    thread_ = std::thread([this] { run(); });
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next files in list order: at least one, at most `max`; none once all were handed out. An
  // exception of the reading thread is thrown here.
  std::vector<ReadFile> take(std::size_t max) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !queue_.empty() || done_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    std::vector<ReadFile> out;
    while (!queue_.empty() && out.size() < max) {
      queued_bytes_ -= queue_.front().content ? queue_.front().content->size() : 0;
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    changed_.notify_all();
    return out;
  }

 private:
  static constexpr std::size_t kAheadFiles = 64;
  static constexpr std::size_t kAheadBytes = 32 * 1024 * 1024;

  void run() {
    try {
      for (const ListedFile& file : files_) {
        ReadFile item = read_one(file);
        const std::size_t bytes = item.content ? item.content->size() : 0;
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] {
          return stop_ || queue_.empty() || (queue_.size() < kAheadFiles && queued_bytes_ + bytes <= kAheadBytes);
        });
        if (stop_) return;
        queued_bytes_ += bytes;
        queue_.push_back(std::move(item));
        lock.unlock();
        changed_.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(mu_);
      failure_ = std::current_exception();
    }
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
  }

  ReadFile read_one(const ListedFile& file) {
    const std::vector<std::string> parts = split_path(file.path);
    ReadFile item{file.path, parts.empty() ? file.path : parts.back(), std::string()};
    const std::string extension = utf8::to_lower(item.title.substr(item.title.rfind('.') + 1));
    // A file over the cap on a file read whole is not read (nor one that grows past it while read).
    if (file.size > max_file_bytes_)
      item.content = fail(fmt::format("Cannot read {}: {}", unc_below(root_, parts), platform::too_large_text(max_file_bytes_)));
    else if (auto bytes = session_.read(start_, parts, file.size, max_file_bytes_); !bytes)
      item.content = fail(fmt::format("Cannot read {}: {}", unc_below(root_, parts), bytes.error().system_text));
    else
      item.content = read_and_extract(extension, item.title, *bytes);
    return item;
  }

  connectors::SmbSession& session_;
  const connectors::SmbLocation start_;
  const std::string root_;
  const std::vector<ListedFile>& files_;
  const std::uint64_t max_file_bytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<ReadFile> queue_;
  std::size_t queued_bytes_ = 0;
  bool done_ = false;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace

Result<std::vector<std::string>> list_files(connectors::SmbSession& session, const records::NasCredentials& creds,
                                            std::string_view sub, bool has_threshold, std::int64_t threshold) {
  auto listed = list_with_sizes(session, creds, sub, has_threshold, threshold);
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> out;
  out.reserve(listed->size());
  for (ListedFile& f : *listed) out.push_back(std::move(f.path));
  return out;
}

Result<connector_sync::WalkResult> sync_nas_connector(const connector_sync::KindContext& ctx,
                                                      const records::Connector& connector,
                                                      const std::optional<std::string>& since,
                                                      const NasWalkOptions& options) {
  if (!connector.credentials_json) return fail("INVALID_CREDENTIALS: no NAS credentials stored");
  auto opened = config::open_credentials_json(connector.credentials_json->text);
  if (!opened) return std::unexpected(opened.error());
  auto creds = parse_credentials(*opened);
  if (!creds) return std::unexpected(creds.error());
  std::optional<std::int64_t> threshold;
  if (since) threshold = connector_sync::rfc3339_unix_seconds(*since);
  const std::string sub = sub_path(connector.root_path);
  const std::string root = listing_root(*creds, sub);

  connectors::emit_sync_start(ctx.events, connector.id);
  connectors::SmbWalkOptions smb;
  smb.credentials = connectors::SmbCredentials{creds->domain.value_or(""), creds->username, creds->password};
  smb.timeout = options.timeout;
  smb.stop_at_unreadable_folder = true;
  smb.links_as_files = true;
  auto session = connectors::SmbSession::open(smb, smb_port());
  if (!session) return fail(fmt::format("Cannot read directory {}: {}", root, session.error().system_text));
  // The share itself first: a refused logon or a missing share is not worth retrying every hour.
  if (auto share = session->check_folder({creds->host, 0, creds->share, {}}); !share) {
    if (share.error().kind == connectors::SmbFailure::AccessDenied) return fail("SMB_AUTH_FAILED");
    if (share.error().kind == connectors::SmbFailure::NotFound) return fail("SMB_SHARE_NOT_FOUND");
    return fail(fmt::format("Cannot read directory {}: {}", listing_root(*creds, ""), share.error().system_text));
  }
  // The whole tree is listed and compared with what is stored: a file is read when the connector has no
  // document at its path (new, renamed or moved), its last read failed, there is no threshold, or it was
  // written after the threshold.
  const std::int64_t listing_started = std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count() -
                                       1;
  auto listed = list_with_sizes(*session, *creds, sub, false, 0);
  if (!listed) return std::unexpected(listed.error());
  auto stored = connectors::stored_documents(ctx.pool, connector.id);
  if (!stored) return std::unexpected(stored.error());
  auto failed_before = connectors::failed_files(ctx.pool, connector.id);
  if (!failed_before) return std::unexpected(failed_before.error());
  std::vector<ListedFile> files;
  for (ListedFile& f : *listed)
    if (!threshold || f.modified > *threshold || !stored->contains(f.path) || failed_before->contains(f.path))
      files.push_back(std::move(f));
  if (options.after_listing) options.after_listing();

  // The files are read ahead on their own thread; what has been read by the time the previous write is done
  // is written in one transaction (each file still all or none), and its progress events go out once that
  // is committed, in list order.
  const std::uint64_t total = files.size();
  std::uint64_t indexed = 0;
  std::vector<std::pair<std::string, std::string>> failures;
  FileReader reader(*session, root_location(*creds, sub), root, files, config::max_file_bytes(ctx.pool));
  for (;;) {
    std::vector<ReadFile> batch = reader.take(kWriteBatchFiles);
    if (batch.empty()) break;
    std::vector<connectors::PulledDocument> docs;
    for (ReadFile& f : batch)
      if (f.content) docs.push_back({connector.id, f.listed, f.title, std::move(*f.content)});
    const std::vector<Result<void>> written = connectors::upsert_connector_documents(ctx.pool, ctx.vault, docs);
    std::size_t next_written = 0;
    for (const ReadFile& f : batch) {
      const Result<void>& done = f.content ? written[next_written++] : Result<void>(std::unexpected(f.content.error()));
      if (!done) {
        log::warn(kLog, "[nas] Failed to index file {}: {}", f.listed, done.error().message);
        failures.emplace_back(f.listed, done.error().message);
        continue;
      }
      ++indexed;
      connectors::emit_sync_progress(ctx.events, connector.id, indexed, total);
    }
  }
  if (auto kept = connectors::replace_failed_files(ctx.pool, connector.id, failures); !kept)
    return std::unexpected(kept.error());
  connectors::emit_sync_complete(ctx.events, connector.id);
  log::info(kLog, "[nas] Sync complete for connector {} — {}/{} files indexed", connector.id, indexed, total);
  // The failed files are kept apart and read again next time whatever their time: the threshold moves.
  connector_sync::WalkResult result;
  result.written = indexed;
  result.next_threshold = listing_started;
  return result;
}

}  // namespace zembra::connector_nas
