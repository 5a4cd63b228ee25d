// The sync push of 10,000 changes (5,000 rows of two columns) from a real replica to another over loopback:
// through the device channel (TLS 1.3 keyed by the organisation, the listener's frame budget and its
// parse off the IO threads) against the same frame sent over plain TCP to a receiver that parses and merges
// it at once in the same bounded transactions, as the transport did before the channel, both in this run. Each iteration merges into a new,
// empty receiving replica (made outside the timing). Target: the channel within 1.3x of plain TCP.
#include <benchmark/benchmark.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "crsql/extension.h"
#include "db/pool.h"
#include "platform/runtime.h"
#include "ratio.h"
#include "records/json_writer.h"
#include "records/record.h"
#include "records/replication.h"
#include "sync_exchange/apply.h"
#include "sync_exchange/listener.h"
#include "sync_exchange/push.h"
#include "tcp_sync/frame.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

const int kRows = bench::sized(5'000, 200);  // two changing columns each: 10,000 changes
const std::string kOrg = "1f0e2d3c-4b5a-4968-8776-655443322110";
constexpr const char* kSchema = "CREATE TABLE notes (name TEXT PRIMARY KEY, body TEXT, n INTEGER)";
constexpr const char* kChanges =
    "SELECT \"table\", \"pk\", \"cid\", \"val\", \"col_version\", \"db_version\", \"site_id\", \"cl\", \"seq\" "
    "FROM crsql_changes WHERE db_version > ?1 ORDER BY db_version ASC";

db::DbPool open_replica(const fs::path& file) {
  crsql::register_extension();
  auto p = db::DbPool::open({.path = file.string(), .key = std::string(64, 'k')});
  if (!p || !p->execute(kSchema) || !p->execute("SELECT crsql_as_crr('notes')")) {
    std::fprintf(stderr, "open failed: %s\n", p ? "schema" : p.error().message.c_str());
    std::exit(1);
  }
  return *p;
}

struct Fixture {
  bench::BenchFolder folder;
  db::DbPool sender = open_replica(folder.root / "sender.db");
  int file_no = 0;
  Fixture() {
    auto conn = *sender.acquire();
    (void)conn->exec("BEGIN");
    for (int i = 0; i < kRows; ++i)
      (void)conn->execute("INSERT INTO notes (name, body, n) VALUES (?1, ?2, ?3)",
                          {"note-" + std::to_string(i), "A note of the vault, some forty bytes long " + std::to_string(i), i});
    (void)conn->exec("COMMIT");
  }
  db::DbPool receiver() { return open_replica(folder.root / ("r" + std::to_string(++file_no) + ".db")); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool merged_all(const db::DbPool& pool) {
  auto n = pool.query_value("SELECT COUNT(*) FROM notes");
  return n && *n && (*n)->as_int() == kRows;
}

void BM_PushThroughChannel(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto receiver = f.receiver();
    std::promise<std::pair<std::uint16_t, std::function<void()>>> ready;
    tcp_sync::ListenerOptions o;
    o.bind_address = "127.0.0.1";
    o.port = 0;
    o.on_listening = [&ready](std::uint16_t p, std::function<void()> stop) { ready.set_value({p, std::move(stop)}); };
    platform::shared_runtime().spawn([receiver, o]() mutable { return tcp_sync::run_listener(kOrg, receiver, o); });
    auto [port, stop] = ready.get_future().get();
    state.ResumeTiming();
    auto pushed = asio::co_spawn(platform::shared_runtime().executor(),
                                 tcp_sync::push_changes(f.sender, "127.0.0.1", port, kOrg, "node-a", 0), asio::use_future)
                      .get();
    state.PauseTiming();
    stop();
    if (!pushed || !merged_all(receiver)) state.SkipWithError(pushed ? "not all merged" : pushed.error().message.c_str());
    state.ResumeTiming();
  }
}

// The plain transport: the same read of the changes, the same frame, one TCP connection, and a receiver that
// parses and merges on arrival in the same batches as the channel's. (Every operation is built before its co_await: g++ 12 destroys temporaries of
// a co_await expression twice.)
asio::awaitable<void> plain_receiver(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, db::DbPool pool) {
  auto accept_op = acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec, socket] = co_await std::move(accept_op);
  if (ec) co_return;
  auto read_op = tcp_sync::read_frame(socket);
  auto frame = co_await std::move(read_op);
  if (!frame) co_return;
  const std::string_view text(reinterpret_cast<const char*>(frame->data()), frame->size());
  auto payload = records::from_json<records::SyncPayload>(text);
  if (!payload) co_return;
  // The same merge as the channel's receiver: the same bounded transactions with the same pauses.
  auto changes = std::make_shared<const std::vector<nlohmann::json>>(std::move(payload->changes));
  auto apply_op = tcp_sync::apply_change_set(pool, platform::shared_runtime(), changes, payload->node_id, "plain");
  auto applied = co_await std::move(apply_op);
  const std::string reply = records::to_json(records::SyncApplyResult{true, applied ? applied->applied : 0});
  auto write_op = tcp_sync::write_frame(socket, reply);
  (void)co_await std::move(write_op);
}

asio::awaitable<bool> plain_push(db::DbPool pool, std::uint16_t port) {
  auto job = [pool]() -> Result<std::vector<nlohmann::json>> {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare(kChanges);
    if (!st) return std::unexpected(st.error());
    (void)st->bind(1, 0);
    return records::crsql_changes_from_rows(st->handle());
  };
  auto read_op = platform::shared_runtime().run_blocking(std::move(job));
  auto rows = co_await std::move(read_op);
  if (!rows) co_return false;
  std::string body;
  {
    records::JsonWriter w(body);
    w.begin_object();
    w.key("org_id");
    w.string(kOrg);
    w.key("node_id");
    w.string("node-a");
  }
  body += ",\"changes\":[";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i > 0) body += ',';
    records::JsonWriter(body).json((*rows)[i]);
  }
  body += "]}";
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  auto connect_op = socket.async_connect(to, asio::use_awaitable);
  co_await std::move(connect_op);
  auto write_op = tcp_sync::write_frame(socket, body);
  if (!co_await std::move(write_op)) co_return false;
  auto reply_op = tcp_sync::read_frame(socket);
  auto reply = co_await std::move(reply_op);
  co_return reply.has_value();
}

void BM_PushPlainTcp(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto receiver = f.receiver();
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        platform::shared_runtime().executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor->local_endpoint().port();
    auto served = asio::co_spawn(platform::shared_runtime().executor(), plain_receiver(acceptor, receiver), asio::use_future);
    state.ResumeTiming();
    const bool pushed =
        asio::co_spawn(platform::shared_runtime().executor(), plain_push(f.sender, port), asio::use_future).get();
    state.PauseTiming();
    served.get();
    if (!pushed || !merged_all(receiver)) state.SkipWithError("plain push failed");
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_PushPlainTcp)->Iterations(bench::sized(8, 1))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushThroughChannel)->Iterations(bench::sized(8, 1))->Unit(benchmark::kMillisecond);

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_PushThroughChannel", "BM_PushPlainTcp",
                               "sync push of 10,000 changes, device channel vs plain TCP, the same batches"});
