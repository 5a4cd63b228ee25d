#include "sync_exchange/handler.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "governor/file_guard.h"
#include "network/p2p.h"
#include "platform/log.h"
#include "records/record.h"
#include "records/replication.h"
#include "sync_exchange/apply.h"
#include "sync_exchange/epoch.h"
#include "tcp_sync/frame_budget.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::tcp_sync {
namespace {

namespace fs = std::filesystem;

nlohmann::json refusal(std::string reason) {
  nlohmann::json body = nlohmann::json::object();
  body["ok"] = false;
  body["reason"] = std::move(reason);
  return body;
}

// (Every operation below is built before its co_await: g++ 12 destroys temporaries of a co_await
// expression, by-value arguments included, twice.)
asio::awaitable<Result<void>> reply(PeerStream& stream, const nlohmann::json& body) {
  const std::string text = body.dump();
  auto op = write_frame(stream, text);
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> refuse(PeerStream& stream, std::string reason) {
  const nlohmann::json body = refusal(std::move(reason));
  auto op = reply(stream, body);
  co_return co_await std::move(op);
}


using governor::path_within;

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string socket_text(const asio::ip::address& host, std::string_view port) {
  return host.is_v6() ? fmt::format("[{}]:{}", host.to_string(), port) : fmt::format("{}:{}", host.to_string(), port);
}

// A requested file, opened once: the descriptor the bytes are sent from, and its size when opened.
struct OpenedFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Why a requested file is not sent: the reply's reason (none: no reply) and the handler's text.
struct NotServed {
  std::optional<std::string> reason;
  std::string text;
};

std::vector<std::string> vault_folders(const db::DbPool& pool) {
  std::vector<std::string> out;
  auto rows = pool.query("SELECT path FROM indexed_folders");
  if (!rows) {
    log::warn("tcp_sync", "[tcp_sync] file_request: vault folders unreadable: {}", rows.error().message);
    return out;
  }
  for (const auto& r : *rows) out.push_back(r[0].as_text());
  return out;
}

// The folder of `path` among this device's vault folders (the deepest that holds it, compared as given
// and made absolute), and the path below it.
std::optional<std::pair<fs::path, fs::path>> vault_folder_of(const fs::path& path, const std::vector<std::string>& folders) {
  std::optional<std::pair<fs::path, fs::path>> best;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    std::error_code ec;
    const fs::path folder = fs::absolute(fs::path(f), ec).lexically_normal();
    if (ec || !path_within(path, folder) || path == folder) continue;
    if (!best || folder.native().size() > best->first.native().size()) {
      best = std::make_pair(folder, path.lexically_relative(folder));
    }
  }
  return best;
}

// Opens `rel` beneath the folder open at `dir` with no link followed at any step and without leaving the
// folder (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); -1 with errno set otherwise.
int open_beneath(int dir, const fs::path& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// Opens a requested file for sending, once: only a live document this device indexed (its source_path,
// exactly), inside one of this device's vault folders, not one of the program's own files, reached
// without any link, a regular file within `limit` bytes.
std::expected<std::shared_ptr<OpenedFile>, NotServed> open_requested(const db::DbPool& pool, const std::string& path,
                                                              std::uint64_t limit) {
  const NotServed not_shared{"not shared", fmt::format("file_request '{}': not shared", path)};
  auto node = pool.query_value("SELECT value FROM config WHERE key = 'node_id'");
  if (!node || !*node || (*node)->as_text().empty()) return std::unexpected(not_shared);
  auto live = pool.query_value(
      "SELECT 1 FROM documents WHERE source_path = ?1 AND indexed_by_node_id = ?2 AND is_deleted = 0 LIMIT 1",
      {path, (*node)->as_text()});
  if (!live) {
    log::warn("tcp_sync", "[tcp_sync] file_request: documents unreadable: {}", live.error().message);
    return std::unexpected(not_shared);
  }
  if (!*live) return std::unexpected(not_shared);
  if (!governor::check_readable_path(path)) return std::unexpected(not_shared);
  const fs::path given = fs::path(path).lexically_normal();
  if (!given.is_absolute()) return std::unexpected(not_shared);
  auto place = vault_folder_of(given, vault_folders(pool));
  if (!place) return std::unexpected(not_shared);
  // The folder itself is reached without following a link either: a vault folder swapped for a link
  // (to anywhere) shares nothing.
  open_how folder_how{};
  folder_how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  folder_how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int dir = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, place->first.c_str(), &folder_how, sizeof folder_how));
  if (dir < 0) return std::unexpected(not_shared);
  const int fd = open_beneath(dir, place->second);
  const int open_errno = errno;
  ::close(dir);
  if (fd < 0) {
    if (open_errno == ENOENT) {
      return std::unexpected(NotServed{"file not found", fmt::format("file_request open '{}': {}", path, std::strerror(open_errno))});
    }
    return std::unexpected(not_shared);
  }
  auto opened = std::make_shared<OpenedFile>();
  opened->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(not_shared);
  opened->size = static_cast<std::uint64_t>(st.st_size);
  if (opened->size > limit) {
    return std::unexpected(NotServed{"file too large", fmt::format("file_request: '{}' exceeds 500 MB limit", path)});
  }
  return opened;
}

// The opened file's bytes, chunk by chunk, never past the size it had when opened.
p2p::ChunkSource chunks_of(std::shared_ptr<OpenedFile> file, std::string path) {
  auto left = std::make_shared<std::uint64_t>(file->size);
  return [file, path, left]() -> Result<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(*left, 256 * 1024)));
    if (buf.empty()) return buf;
    for (;;) {
      const ssize_t n = ::read(file->fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("file_request read '{}': {}", path, std::strerror(errno)));
      if (n == 0) return fail(fmt::format("file_request read '{}': the file shrank", path));
      buf.resize(static_cast<std::size_t>(n));
      *left -= static_cast<std::uint64_t>(n);
      return buf;
    }
  };
}

asio::awaitable<void> push_holding(std::shared_ptr<Slots> slots, SendFile send, std::string to, std::string name,
                                   std::string token, p2p::ChunkSource source) {
  struct Release {
    Slots* s;
    ~Release() { s->release(); }
  } release{slots.get()};
  auto op = push_requested_file(std::move(send), std::move(to), std::move(name), std::move(token), std::move(source));
  co_await std::move(op);
}

bool is_token(const std::string& t) {
  return t.size() == 2 * p2p::kTokenBytes && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

asio::awaitable<Result<void>> answer_file_request(PeerStream& stream, std::shared_ptr<Exchange> ex,
                                                  const nlohmann::json& value, const asio::ip::address& peer) {
  auto req = records::from_value<records::FileRequestPayload>(value);
  if (!req) co_return fail(fmt::format("deserialise FileRequestPayload: {}", req.error().message));
  if (req->org_id != ex->org_id) {
    auto op = refuse(stream, "org mismatch");
    (void)co_await std::move(op);
    co_return fail("file_request org mismatch");  // organisation ids are secrets: never logged
  }
  const std::string path = req->source_path;
  // The one-time token the requester's receive folder asks of the file it waits for.
  auto token_it = value.find("token");
  const std::string token = token_it != value.end() && token_it->is_string() ? token_it->get<std::string>() : "";
  if (!is_token(token)) {
    auto op = refuse(stream, "no token");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request '{}': no transfer token", path));
  }
  auto receiver = receiver_for(req->receiver_addr, peer);
  if (!receiver) {
    auto op = refuse(stream, "receiver mismatch");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request receiver {} is not the requester {}", req->receiver_addr, peer.to_string()));
  }
  auto component = p2p::final_component(path, /*backslash=*/true);
  const std::string name = component && utf8::is_valid(*component) ? *component : std::string("file");
  // At most a few requested files are sent at once; this one waits its turn, and only then is the file
  // opened: once, and sent from that descriptor.
  co_await ex->file_slots->acquire();
  struct Held {
    std::shared_ptr<Slots> slots;
    ~Held() {
      if (slots) slots->release();
    }
  } held{ex->file_slots};
  auto open_job = [pool = ex->pool, path, limit = ex->max_file_bytes] { return open_requested(pool, path, limit); };
  auto open_op = ex->runtime->run_blocking(std::move(open_job));
  auto opened = co_await std::move(open_op);
  if (!opened) {
    if (opened.error().reason) {
      auto op = refuse(stream, *opened.error().reason);
      (void)co_await std::move(op);
    }
    co_return fail(opened.error().text);
  }
  nlohmann::json accepted = nlohmann::json::object();
  accepted["filename"] = name;
  accepted["ok"] = true;
  auto reply_op = reply(stream, accepted);
  if (auto w = co_await std::move(reply_op); !w) co_return w;
  asio::co_spawn(stream.get_executor(),
                 push_holding(std::exchange(held.slots, nullptr), ex->send_file, *receiver, name, token,
                              chunks_of(*opened, path)),
                 asio::detached);
  co_return Result<void>{};
}

// A request frame, parsed: the generic value of a file request, or a change set.
struct ParsedFrame {
  std::optional<nlohmann::json> file_request;
  std::optional<records::SyncPayload> payload;
  std::vector<records::PassedOver> passed_over;  // beside the change set's changes; none when unreadable
};

Result<ParsedFrame> parse_frame(std::vector<std::uint8_t> frame) {
  const std::string_view text(reinterpret_cast<const char*>(frame.data()), frame.size());
  if (auto budget = check_tree_budget(text); !budget) return std::unexpected(budget.error());
  auto value = records::from_json<nlohmann::json>(text);
  if (!value) return fail(fmt::format("deserialise frame: {}", value.error().message));
  ParsedFrame out;
  if (value->is_object()) {
    auto it = value->find("msg_type");
    if (it != value->end() && it->is_string() && it->get_ref<const std::string&>() == "file_request") {
      out.file_request = std::move(*value);
      return out;
    }
  }
  if (value->is_object())
    if (auto named = value->find("passed_over"); named != value->end())
      if (auto read = records::from_value<std::vector<records::PassedOver>>(*named)) out.passed_over = std::move(*read);
  value = nlohmann::json();  // the generic copy is not needed any more
  auto payload = records::from_json<records::SyncPayload>(text);
  if (!payload) return fail(fmt::format("deserialise SyncPayload: {}", payload.error().message));
  out.payload = std::move(*payload);
  return out;
}

}  // namespace

std::shared_ptr<Exchange> make_exchange(std::string org_id, db::DbPool pool, platform::Runtime* runtime) {
  auto ex = std::make_shared<Exchange>();
  ex->org_id = std::move(org_id);
  ex->pool = std::move(pool);
  if (auto node = ex->pool.query_value("SELECT value FROM config WHERE key = 'node_id'"); node && *node)
    ex->self.node_id = (*node)->as_text();
  if (ex->self.node_id.empty()) {
    // (Only a database without the program's setup, as in some tests: a name of its own for the run.)
    ex->self.node_id = "unnamed-" + util::to_hex(util::random_bytes(8));
  }
  if (auto epoch = database_epoch(ex->pool); epoch) ex->self.epoch = *epoch;
  ex->runtime = runtime != nullptr ? runtime : &platform::shared_runtime();
  ex->send_file = [key = p2p::transfer_key(ex->org_id)](std::string addr, std::string name, std::string token,
                                                       p2p::ChunkSource source) {
    p2p::SendOptions options;
    options.key = key;
    options.token = std::move(token);
    return p2p::send_stream(std::move(options), std::move(addr), std::move(name), std::move(source));
  };
  ex->file_slots = std::make_shared<Slots>(ex->runtime->executor(), kMaxFilesAtOnce);
  ex->parse_slots = std::make_shared<Slots>(ex->runtime->executor(), 1);
  return ex;
}

std::optional<std::string> receiver_for(std::string_view receiver_addr, const asio::ip::address& peer) {
  std::string_view host, port;
  if (receiver_addr.starts_with('[')) {
    const auto close = receiver_addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = receiver_addr.substr(1, close - 1);
    port = receiver_addr.substr(close + 2);
  } else {
    const auto colon = receiver_addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = receiver_addr.substr(0, colon);
    port = receiver_addr.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535)
    return std::nullopt;
  asio::error_code ec;
  const auto addr = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  const auto requester = plain(peer);
  if (addr.is_unspecified()) return socket_text(requester, port);
  if (plain(addr) != requester) return std::nullopt;
  return socket_text(requester, port);
}

asio::awaitable<void> push_requested_file(SendFile send, std::string receiver_addr, std::string name,
                                          std::string token, p2p::ChunkSource source) {
  auto op = send(receiver_addr, name, std::move(token), std::move(source));
  auto r = co_await std::move(op);
  if (r) {
    log::info("tcp_sync", "[tcp_sync] file_request: pushed '{}' ({} bytes) to {}", name, *r, receiver_addr);
  } else {
    log::warn("tcp_sync", "[tcp_sync] file_request QUIC push to {} failed: {}", receiver_addr, r.error().message);
  }
}

asio::awaitable<Result<void>> handle_message(PeerStream& stream, std::shared_ptr<Exchange> ex,
                                             asio::ip::address peer, network::channel::Statement stated) {
  // One deadline for the whole frame: a peer that trickles a byte now and then is cut at it.
  auto read_op = read_frame(stream);
  auto limited_read = network::channel::within(stream, std::move(read_op), ex->frame_limit);
  auto read = co_await std::move(limited_read);
  if (!read) co_return fail(fmt::format("read frame: not complete within {} ms", ex->frame_limit.count()));
  auto frame = std::move(*read);
  if (!frame) co_return std::unexpected(frame.error());
  // Parsed on the blocking pool, one frame at a time, and only when its tree stays within the budget.
  co_await ex->parse_slots->acquire();
  struct ParseSlot {
    Slots* slots;
    ~ParseSlot() {
      if (slots) slots->release();
    }
  } held{ex->parse_slots.get()};
  auto body = std::make_shared<std::vector<std::uint8_t>>(std::move(*frame));
  auto parse_job = [body] { return parse_frame(std::move(*body)); };
  auto parse_op = ex->runtime->run_blocking(std::move(parse_job));
  auto parsed = co_await std::move(parse_op);
  held.slots->release();
  held.slots = nullptr;
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->file_request) {
    auto op = answer_file_request(stream, ex, *parsed->file_request, peer);
    co_return co_await std::move(op);
  }
  auto payload = std::make_shared<records::SyncPayload>(std::move(*parsed->payload));
  if (payload->org_id != ex->org_id)
    co_return fail("org mismatch");  // organisation ids are secrets: never logged
  if (payload->node_id != stated.node_id) {
    auto op = refuse(stream, "node id mismatch");
    (void)co_await std::move(op);
    co_return fail(fmt::format("change set refused: it names node {} but the channel stated node {}",
                               payload->node_id, stated.node_id));
  }
  if (payload->changes.size() > ex->max_rows)
    co_return fail(fmt::format("change set from {} refused: {} rows (max {})", payload->node_id,
                               payload->changes.size(), ex->max_rows));
  log::info("tcp_sync", "[tcp_sync] Received {} changes from {}", payload->changes.size(), payload->node_id);
  if (stated.epoch) {
    auto note_job = [pool = ex->pool, sender = payload->node_id, epoch = *stated.epoch] {
      return note_sender_epoch(pool, sender, epoch);
    };
    auto note_op = ex->runtime->run_blocking(std::move(note_job));
    if (auto noted = co_await std::move(note_op); !noted)
      log::warn("tcp_sync", "[tcp_sync] The epoch of {} could not be noted: {}", payload->node_id,
                noted.error().message);
  }
  auto changes = std::make_shared<const std::vector<nlohmann::json>>(std::move(payload->changes));
  auto passed_over = std::make_shared<const std::vector<records::PassedOver>>(std::move(parsed->passed_over));
  auto apply_op =
      apply_change_set(ex->pool, *ex->runtime, changes, payload->node_id, peer.to_string(), ex->apply_limits);
  auto applied = co_await std::move(apply_op);
  if (!applied) {
    // Told to the sender, so that it says why its changes did not arrive (the full text of SQLite's error).
    auto refuse_op = refuse(stream, fmt::format("could not store the changes: {}", applied.error().message));
    (void)co_await std::move(refuse_op);
    co_return fail(fmt::format("apply changes from {}: {}", payload->node_id, applied.error().message));
  }
  log::info("tcp_sync", "[tcp_sync] Applied {} changes from {}", applied->applied, payload->node_id);
  auto note_job = [pool = ex->pool, sender = payload->node_id, changes, passed_over] {
    return note_passed_over(pool, sender, *changes, *passed_over);
  };
  auto note_op = ex->runtime->run_blocking(std::move(note_job));
  if (auto noted = co_await std::move(note_op); !noted)
    log::warn("tcp_sync", "[tcp_sync] What {} could not send was not noted: {}", payload->node_id,
              noted.error().message);
  auto epoch_job = [pool = ex->pool] { return database_epoch(pool); };
  auto epoch_op = ex->runtime->run_blocking(std::move(epoch_job));
  auto epoch = co_await std::move(epoch_op);
  if (!epoch) log::warn("tcp_sync", "[tcp_sync] This database's sync epoch is unreadable: {}", epoch.error().message);
  // The newest version of the sender's database held here: a sender behind it was put back.
  auto held_job = [pool = ex->pool, sender = payload->node_id] { return received_version(pool, sender); };
  auto held_op = ex->runtime->run_blocking(std::move(held_job));
  const std::int64_t held_here = co_await std::move(held_op);
  const std::string reply_text = records::to_json(records::SyncApplyResult{
      true, applied->applied, epoch ? std::optional(*epoch) : std::nullopt, std::optional(held_here)});
  auto write_op = write_frame(stream, reply_text);
  co_return co_await std::move(write_op);
}

}  // namespace zembra::tcp_sync
