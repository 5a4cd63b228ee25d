// The offline queue's commands: enqueue, status, and the flush to the master given or discovered.
#include "app/app_state.h"
#include "app/commands.h"
#include "app/master_access.h"
#include "network/discovery.h"
#include "offline_queue/offline_queue.h"

namespace zembra::main {

void register_offline_queue_commands(Dispatcher& d) {
  // Short statements on the blocking pool.
  d.bind("offline_queue_enqueue", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = offline_queue::enqueue(ctx.state.get<db::DbPool>(), a.text("opType"), a.text("operation"));
    if (!r) return std::unexpected(r.error());
    return Reply::raw(records::to_json(*r));
  });
  d.bind("offline_queue_status", [](const Args&, Context& ctx) -> Result<Reply> {
    auto r = offline_queue::status(ctx.state.get<db::DbPool>());
    if (!r) return std::unexpected(r.error());
    return Reply::raw(records::to_json(*r));
  });
  // The replay waits on the master's answers: on a thread of its own, never on the blocking pool. A URL
  // given by the UI is held to the same rule as a discovered one: a known peer proving the key.
  d.bind_task("offline_queue_flush", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    const auto discovery = ctx.state.get<AppState>().discovery;
    auto url = offline_queue::choose_master_url(a.opt_text("masterUrl"),
                                                [discovery] { return network::master_url(*discovery); });
    if (!url) co_return std::unexpected(url.error());
    const auto pool = ctx.state.get<db::DbPool>();
    auto flushing =
        offline_queue::flush_queue_async(pool, *url, master_access_of(ctx.state.get<peer_sync::PeerSyncState>(), pool));
    std::optional<Result<offline_queue::OfflineFlushReport>> out = co_await std::move(flushing);
    // A flush that waits for a running one always runs: `out` holds its result.
    Result<offline_queue::OfflineFlushReport> report = out ? std::move(*out) : fail("the flush did not run");
    if (!report) co_return std::unexpected(report.error());
    co_return Reply::raw(records::to_json(*report));
  });
}

}  // namespace zembra::main
