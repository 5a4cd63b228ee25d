#include "sync_exchange/push.h"

#include <fmt/format.h>

#include "network/channel/channel.h"
#include "network/channel/statement.h"
#include "network/p2p.h"
#include "platform/log.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "records/replication.h"
#include "records/row.h"
#include "sync_exchange/epoch.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace zembra::tcp_sync {
namespace {

using asio::ip::tcp;

constexpr const char* kChangeRead =
    "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
    "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC";

// One change, written once. A change too large for a frame keeps only what names it.
struct Change {
  std::int64_t db_version = 0;
  std::string json;
  bool oversize = false;
};

// The changes after `since`, and those of them too large for a frame. A change is too large by its value's
// length, read before the row is turned into JSON (so a large value is never copied out of SQLite), or by
// its written form exceeding `room`; it is logged, kept only by what names it and marked oversize.
// The clock is read in the same transaction: every change read is at or below it, whatever is written or
// merged meanwhile.
struct Read {
  std::vector<Change> changes;
  std::vector<records::PassedOver> passed_over;
  std::int64_t clock = 0;
};

Result<Read> read_changes(const db::DbPool& pool, std::int64_t since, std::size_t room) {
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return std::unexpected(tx.error());
  Read out;
  if (auto v = (*conn)->query_value("SELECT crsql_db_version()"); v && *v) out.clock = (*v)->as_int();
  auto st = (*conn)->prepare(kChangeRead);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, since); !b) return std::unexpected(b.error());
  auto each = records::for_each_row(st->handle(), [&](const records::Row& row) -> Result<void> {
    Change c;
    c.db_version = row.i64("db_version").value_or(0);
    // A value longer than the room is too large written out too (writing only adds to it).
    std::size_t size = records::crsql_change_value_size(row);
    std::string text;
    if (size <= room) {
      records::JsonWriter(text).json(records::crsql_change_from_row(row));
      if (text.size() > room) size = text.size();
    }
    if (size > room) {
      c.oversize = true;
      records::PassedOver named{row.text("table").value_or(""), util::to_hex(row.bytes("pk").value_or(std::vector<std::uint8_t>{})),
                                row.text("cid").value_or(""), size};
      std::string pk = named.pk.size() > 64 ? named.pk.substr(0, 64) + "…" : named.pk;
      log::warn("tcp_sync",
                "[tcp_sync] Not sending the change of {}.{} (row pk {}, db_version {}): too large for a frame ({} "
                "bytes); peers keep their earlier value until a later change of it fits",
                named.table, named.cid, pk, c.db_version, size);
      out.passed_over.push_back(std::move(named));
    } else {
      c.json = std::move(text);
    }
    out.changes.push_back(std::move(c));
    return {};
  });
  if (!each) return std::unexpected(each.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

// The member naming the changes passed over (",\"passed_over\":[...]"), as many as fit in `room`.
std::string passed_over_member(const std::vector<records::PassedOver>& passed_over, std::size_t room) {
  std::string member = ",\"passed_over\":[";
  bool first = true;
  for (const auto& p : passed_over) {
    std::string one = records::to_json(p);
    if (member.size() + one.size() + 2 > room) break;
    if (!first) member += ',';
    member += one;
    first = false;
  }
  member += ']';
  return member;
}

// The body of a change set holding `changes[from, to)`: the SyncPayload's own layout, the rows as written.
std::string payload_body(const std::string& head, const std::vector<Change>& changes, std::size_t from, std::size_t to,
                         const std::string& tail = {}) {
  std::string body = head;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) body += ',';
    body += changes[i].json;
  }
  body += ']';
  body += tail;
  body += '}';
  return body;
}

// Where the next set after `from` ends: as many whole versions as fit; when not even one version fits,
// as many of its rows as fit (at least one).
std::size_t cut(const std::vector<Change>& changes, std::size_t from, std::size_t room) {
  std::size_t used = 0, end = from, whole_end = from;
  while (end < changes.size()) {
    const std::size_t add = changes[end].json.size() + (end > from ? 1 : 0);
    if (used + add > room) break;
    used += add;
    ++end;
    if (end == changes.size() || changes[end].db_version != changes[end - 1].db_version) whole_end = end;
  }
  if (whole_end > from) return whole_end;
  return std::max(end, from + 1);
}

// What a reply named: the epoch of the peer's database, and the newest version of this database it holds.
struct Reply {
  std::optional<std::int64_t> epoch;
  std::optional<std::int64_t> held;
};

std::optional<std::int64_t> integer_member(const nlohmann::json& value, const char* key) {
  const auto it = value.find(key);
  if (it != value.end() && it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// One connection of the device channel: the set out, its reply back.
asio::awaitable<Result<Reply>> exchange(const std::string& host, std::uint16_t port,
                                                              const network::channel::Credentials& credentials,
                                                              const network::channel::Statement& self,
                                                              const std::string& body, const PushOptions& options) {
  // (Operations are built before their co_await: g++ 12 destroys temporaries of a co_await expression twice.)
  // From the sync address, so that the peer sees this device at the address it knows it by.
  const asio::ip::address local = options.local.value_or(asio::ip::address(p2p::transfer_address()));
  auto connect_op = network::channel::connect(host, port, credentials,
                                              {.connect_limit = options.connect_limit,
                                               .handshake_limit = options.connect_limit,
                                               .local = local});
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return std::unexpected(connected.error());
  auto& socket = **connected;
  auto state_op = network::channel::state_to_server(socket, self);
  auto stated = co_await std::move(state_op);
  if (!stated) co_return std::unexpected(stated.error());
  if (options.peer_node_id && stated->node_id != *options.peer_node_id)
    co_return fail(fmt::format("identity of {}:{}: node {} answers there, not {} — nothing sent", host, port,
                               stated->node_id, *options.peer_node_id));
  auto write_op = write_frame(socket, body);
  if (auto w = co_await std::move(write_op); !w) co_return std::unexpected(w.error());
  auto read_op = read_frame(socket);
  auto limited_read = network::channel::within(socket, std::move(read_op), options.reply_limit);
  auto reply = co_await std::move(limited_read);
  if (!reply) co_return fail(fmt::format("no reply within {} ms", options.reply_limit.count()));
  if (!*reply) co_return std::unexpected(reply->error());
  const std::string_view text(reinterpret_cast<const char*>((*reply)->data()), (*reply)->size());
  auto parsed = records::from_json<nlohmann::json>(text);
  const nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json();
  const auto ok = value.is_object() ? value.find("ok") : value.end();
  if (ok != value.end() && ok->is_boolean() && !ok->get<bool>()) {
    const auto reason = value.find("reason");
    if (reason != value.end() && reason->is_string()) {
      // The peer's words, escaped as JSON text is (no line breaks or control characters reach the log).
      std::string words;
      records::JsonWriter(words).string(utf8::first_chars(reason->get_ref<const std::string&>(), 300));
      co_return fail(fmt::format("peer refused the change set: {}", words.substr(1, words.size() - 2)));
    }
  }
  if (!value.is_object() || ok == value.end() || !ok->is_boolean() || !ok->get<bool>()) {
    std::string shown;
    records::JsonWriter(shown).json(value);
    co_return fail(fmt::format("peer rejected changeset: {}", shown));
  }
  co_return Reply{integer_member(value, "epoch"), integer_member(value, "held")};
}

}  // namespace

asio::awaitable<Result<Pushed>> push_changes(db::DbPool pool, std::string host, std::uint16_t port,
                                            std::string org_id, std::string node_id, std::int64_t since,
                                            PushOptions options) {
  platform::Runtime& rt = options.runtime != nullptr ? *options.runtime : platform::shared_runtime();
  std::string head;
  {
    records::JsonWriter w(head);
    w.begin_object();
    w.key("org_id");
    w.string(org_id);
    w.key("node_id");
    w.string(node_id);
  }
  head += ",\"changes\":[";
  const std::size_t overhead = head.size() + 2;
  const std::size_t room = options.max_frame_bytes > overhead ? options.max_frame_bytes - overhead : 1;
  auto read_job = [pool, since, room] { return read_changes(pool, since, room); };
  auto read_op = rt.run_blocking(std::move(read_job));
  auto read = co_await std::move(read_op);
  if (!read) co_return fail(fmt::format("read changes: {}", read.error().message));
  std::vector<Change>* changes = &read->changes;
  // This database's clock as the changes were read: a peer holding a newer version of it than that has
  // seen a history this database no longer has.
  const std::int64_t* clock = &read->clock;
  Pushed out{since, options.epoch, false};
  std::optional<std::int64_t> held;
  auto note = [&](const Reply& r) {
    if (r.held) held = std::max(held.value_or(0), *r.held);
    // From its first answer on, the peer may hold versions of this run.
    if (options.peer_node_id) note_answered(pool, *options.peer_node_id);
  };
  // Put back behind the program's back (its files copied back while it was stopped): a new epoch, so
  // that the peers offer it everything again.
  auto catch_up = [&](std::int64_t top) -> asio::awaitable<void> {
    if (!held || *held <= top) co_return;
    log::warn("tcp_sync",
              "[tcp_sync] {}:{} holds version {} of this database, which is at version {}: it was put back from "
              "an older copy. Its peers will offer it everything again",
              host, port, *held, top);
    auto renew_job = [pool] { return renew_epoch(pool); };
    auto renew_op = rt.run_blocking(std::move(renew_job));
    if (auto renewed = co_await std::move(renew_op); !renewed)
      log::warn("tcp_sync", "[tcp_sync] A new sync epoch could not be written: {}", renewed.error().message);
    out.behind = true;
  };
  const auto credentials = network::channel::credentials_for(org_id);
  network::channel::Statement self{node_id, std::nullopt};
  if (!changes->empty() || options.probe) {
    auto epoch_job = [pool] { return database_epoch(pool); };
    auto epoch_op = rt.run_blocking(std::move(epoch_job));
    if (auto epoch = co_await std::move(epoch_op); epoch) self.epoch = *epoch;
  }
  if (changes->empty() && !options.probe) {
    log::debug("tcp_sync", "[tcp_sync] No changes since version {} — skipping push", since);
    co_return out;
  }
  // One set without changes (a probe, or only the names of the changes passed over), and its reply.
  auto send_empty = [&](std::string tail) -> asio::awaitable<Result<void>> {
    const std::string body = payload_body(head, {}, 0, 0, tail);
    auto exchange_op = exchange(host, port, credentials, self, body, options);
    auto reply = co_await std::move(exchange_op);
    if (!reply) co_return std::unexpected(reply.error());
    note(*reply);
    if (reply->epoch) {
      out.epoch_changed = options.epoch && *reply->epoch != *options.epoch;
      out.epoch = reply->epoch;
    }
    co_return Result<void>{};
  };
  // With nothing to send, or when what the peer holds must be read before anything of this run reaches it.
  if (changes->empty() || options.history_top) {
    auto sent_op = send_empty({});
    if (auto sent = co_await std::move(sent_op); !sent) co_return std::unexpected(sent.error());
    auto catch_up_op = catch_up(options.history_top ? std::min(*options.history_top, *clock) : *clock);
    co_await std::move(catch_up_op);
    if (changes->empty() || out.epoch_changed || out.behind) co_return out;
    held.reset();
  }
  // The changes too large for a frame are passed over (logged as they were read): the last set accepted
  // completes every version up to the highest read. The first set names them, so that the peer knows
  // which of its rows lack a newer version (a set of its own when nothing else is sent).
  const std::int64_t top = changes->back().db_version;
  std::erase_if(*changes, [](const Change& c) { return c.oversize; });
  const std::string tail = read->passed_over.empty() ? std::string() : passed_over_member(read->passed_over, room);
  auto report = [&](std::int64_t mark) -> asio::awaitable<void> {
    if (mark <= out.mark) co_return;
    out.mark = mark;
    if (options.accepted) {
      auto accepted_op = options.accepted(mark, out.epoch);
      co_await std::move(accepted_op);
    }
  };
  if (changes->empty()) {
    if (!tail.empty()) {
      auto sent_op = send_empty(tail);
      if (auto sent = co_await std::move(sent_op); !sent) co_return std::unexpected(sent.error());
      if (out.epoch_changed) {
        auto catch_up_op = catch_up(*clock);
        co_await std::move(catch_up_op);
        co_return out;
      }
    }
    auto report_op = report(top);
    co_await std::move(report_op);
    log::info("tcp_sync", "[tcp_sync] Push complete, new db_version={}", out.mark);
    co_return out;
  }
  log::info("tcp_sync", "[tcp_sync] Pushing {} changes to {}:{}", changes->size(), host, port);
  for (std::size_t from = 0; from < changes->size();) {
    const std::string& named = from == 0 ? tail : std::string();
    const std::size_t to = cut(*changes, from, room > named.size() ? room - named.size() : 1);
    const std::string body = payload_body(head, *changes, from, to, named);
    auto exchange_op = exchange(host, port, credentials, self, body, options);
    auto reply = co_await std::move(exchange_op);
    if (!reply) co_return std::unexpected(reply.error());
    note(*reply);
    if (reply->epoch) {
      // Any set, not only the first: the peer's database may change in the middle of a backlog, and what it
      // accepts from then on marks nothing of the new one.
      if (options.epoch && *reply->epoch != *options.epoch) {
        out.epoch = reply->epoch;
        out.epoch_changed = true;
        auto catch_up_op = catch_up(*clock);
        co_await std::move(catch_up_op);
        co_return out;
      }
      out.epoch = reply->epoch;
    }
    // The highest version this set completed: its last row's, unless more rows of that version follow.
    const std::int64_t last = (*changes)[to - 1].db_version;
    const bool whole = to == changes->size() || (*changes)[to].db_version != last;
    std::int64_t completed = whole ? last : out.mark;
    if (!whole) {
      for (std::size_t i = to; i-- > from;)
        if ((*changes)[i].db_version != last) {
          completed = (*changes)[i].db_version;
          break;
        }
    }
    if (to == changes->size()) completed = std::max(completed, top);
    auto report_op = report(completed);
    co_await std::move(report_op);
    from = to;
  }
  auto catch_up_op = catch_up(*clock);
  co_await std::move(catch_up_op);
  log::info("tcp_sync", "[tcp_sync] Push complete, new db_version={}", out.mark);
  co_return out;
}

}  // namespace zembra::tcp_sync
