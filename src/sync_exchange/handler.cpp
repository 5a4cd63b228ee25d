#include "sync_exchange/handler.h"

#include <fcntl.h>
#include <sys/stat.h>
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
#include "tcp_sync/frame_budget.h"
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

std::optional<fs::path> resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  return r;
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string socket_text(const asio::ip::address& host, std::string_view port) {
  return host.is_v6() ? fmt::format("[{}]:{}", host.to_string(), port) : fmt::format("{}:{}", host.to_string(), port);
}

struct FileMeta {
  std::optional<std::string> error;  // the OS error text of the metadata look-up
  std::uint64_t size = 0;
};

FileMeta file_meta(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {std::strerror(errno), 0};
  return {std::nullopt, static_cast<std::uint64_t>(st.st_size)};
}

// The whole file, opened without blocking and read only when it is a regular file of at most `limit` bytes.
Result<std::vector<std::uint8_t>> read_whole(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::vector<std::uint8_t> out;
  out.reserve(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("the file grew past the size limit");
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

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

// Whether the path may be served: inside a vault folder (as given and resolved) and not one of the
// program's own files.
bool may_serve(const std::string& path, const db::DbPool& pool) {
  if (!within_shared_folders(path, vault_folders(pool))) return false;
  return governor::check_readable_path(path).has_value();
}

asio::awaitable<void> push_holding(std::shared_ptr<Slots> slots, SendFile send, std::string to, std::string name,
                                   std::vector<std::uint8_t> data) {
  struct Release {
    Slots* s;
    ~Release() { s->release(); }
  } release{slots.get()};
  auto op = push_requested_file(std::move(send), std::move(to), std::move(name), std::move(data));
  co_await std::move(op);
}

asio::awaitable<Result<void>> answer_file_request(PeerStream& stream, std::shared_ptr<Exchange> ex,
                                                  const nlohmann::json& value, const asio::ip::address& peer) {
  auto req = records::from_value<records::FileRequestPayload>(value);
  if (!req) co_return fail(fmt::format("deserialise FileRequestPayload: {}", req.error().message));
  if (req->org_id != ex->org_id) {
    auto op = refuse(stream, "org mismatch");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request org mismatch: got {}", req->org_id));
  }
  const std::string path = req->source_path;
  auto shared_job = [pool = ex->pool, path] { return may_serve(path, pool); };
  auto shared_op = ex->runtime->run_blocking(std::move(shared_job));
  const bool shared = co_await std::move(shared_op);
  if (!shared) {
    auto op = refuse(stream, "not shared");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request '{}': not shared", path));
  }
  auto receiver = receiver_for(req->receiver_addr, peer);
  if (!receiver) {
    auto op = refuse(stream, "receiver mismatch");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request receiver {} is not the requester {}", req->receiver_addr, peer.to_string()));
  }
  auto component = p2p::final_component(path, /*backslash=*/true);
  const std::string name = component && utf8::is_valid(*component) ? *component : std::string("file");
  auto meta_job = [path] { return file_meta(path); };
  auto meta_op = ex->runtime->run_blocking(std::move(meta_job));
  const FileMeta meta = co_await std::move(meta_op);
  if (meta.error) co_return fail(fmt::format("file_request stat '{}': {}", path, *meta.error));
  if (meta.size > ex->max_file_bytes) {
    auto op = refuse(stream, "file too large");
    (void)co_await std::move(op);
    co_return fail(fmt::format("file_request: '{}' exceeds 500 MB limit", path));
  }
  // At most a few requested files are held in memory and sent at once; this one waits its turn.
  co_await ex->file_slots->acquire();
  struct Held {
    std::shared_ptr<Slots> slots;
    ~Held() {
      if (slots) slots->release();
    }
  } held{ex->file_slots};
  auto read_job = [path, limit = ex->max_file_bytes] { return read_whole(path, limit); };
  auto read_op = ex->runtime->run_blocking(std::move(read_job));
  auto bytes = co_await std::move(read_op);
  if (!bytes) co_return fail(fmt::format("file_request read '{}': {}", path, bytes.error().message));
  nlohmann::json accepted = nlohmann::json::object();
  accepted["filename"] = name;
  accepted["ok"] = true;
  auto reply_op = reply(stream, accepted);
  if (auto w = co_await std::move(reply_op); !w) co_return w;
  asio::co_spawn(stream.get_executor(),
                 push_holding(std::exchange(held.slots, nullptr), ex->send_file, *receiver, name, std::move(*bytes)),
                 asio::detached);
  co_return Result<void>{};
}

// A request frame, parsed: the generic value of a file request, or a change set.
struct ParsedFrame {
  std::optional<nlohmann::json> file_request;
  std::optional<records::SyncPayload> payload;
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
  ex->runtime = runtime != nullptr ? runtime : &platform::shared_runtime();
  ex->send_file = [](std::string addr, std::string name, std::vector<std::uint8_t> data) {
    return p2p::send_file(std::move(addr), std::move(name), std::move(data));
  };
  ex->file_slots = std::make_shared<Slots>(ex->runtime->executor(), kMaxFilesAtOnce);
  ex->parse_slots = std::make_shared<Slots>(ex->runtime->executor(), 1);
  return ex;
}

bool within_shared_folders(const std::string& path, const std::vector<std::string>& folders) {
  std::error_code ec;
  const fs::path given = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return false;
  const auto real = resolved(given);
  if (!real) return false;
  bool given_inside = false, real_inside = false;
  for (const auto& f : folders) {
    if (f.empty()) continue;
    const fs::path folder = fs::absolute(fs::path(f), ec).lexically_normal();
    if (ec) continue;
    if (path_within(given, folder)) given_inside = true;
    if (auto rf = resolved(folder); rf && path_within(*real, *rf)) real_inside = true;
  }
  return given_inside && real_inside;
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
                                          std::vector<std::uint8_t> bytes) {
  const std::size_t count = bytes.size();
  auto op = send(receiver_addr, name, std::move(bytes));
  auto r = co_await std::move(op);
  if (r) {
    log::info("tcp_sync", "[tcp_sync] file_request: pushed '{}' ({} bytes) to {}", name, count, receiver_addr);
  } else {
    log::warn("tcp_sync", "[tcp_sync] file_request QUIC push to {} failed: {}", receiver_addr, r.error().message);
  }
}

asio::awaitable<Result<void>> handle_message(PeerStream& stream, std::shared_ptr<Exchange> ex,
                                             asio::ip::address peer) {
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
    co_return fail(fmt::format("org mismatch — expected {}, got {}", ex->org_id, payload->org_id));
  if (payload->changes.size() > ex->max_rows)
    co_return fail(fmt::format("change set from {} refused: {} rows (max {})", payload->node_id,
                               payload->changes.size(), ex->max_rows));
  log::info("tcp_sync", "[tcp_sync] Received {} changes from {}", payload->changes.size(), payload->node_id);
  auto apply_job = [pool = ex->pool, payload] { return crsql::apply_changes(pool, payload->changes); };
  auto apply_op = ex->runtime->run_blocking(std::move(apply_job));
  auto applied = co_await std::move(apply_op);
  if (!applied) co_return fail(fmt::format("apply changes from {}: {}", payload->node_id, applied.error().message));
  log::info("tcp_sync", "[tcp_sync] Applied {} changes from {}", *applied, payload->node_id);
  const std::string reply_text = records::to_json(records::SyncApplyResult{true, *applied});
  auto write_op = write_frame(stream, reply_text);
  co_return co_await std::move(write_op);
}

}  // namespace zembra::tcp_sync
