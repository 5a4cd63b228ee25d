// Node administration: the node's role and its promotion to master, the recovery sources, the master
// handover and the journal import.
#include "admin/handover.h"
#include "admin/recovery_sources.h"
#include "app/app_state.h"
#include "app/commands.h"
#include "app/master_access.h"
#include "platform/runtime.h"
#include "system_commands/node_role.h"

namespace zembra::main {
namespace {

// Peer requests with the organisation's channel credentials (read on the blocking pool), the default limits.
asio::awaitable<admin::PeerRequests> peer_requests(Context& ctx) {
  // The access object is built here from the context's state and then copied into the job, so the
  // pool thread uses neither the context nor this coroutine's locals.
  const auto access = master_access_of(ctx.state.get<peer_sync::PeerSyncState>(), ctx.state.get<db::DbPool>());
  // The job is created in its own statement and awaited afterwards. Keep them apart: a capturing
  // lambda made inside a co_await expression can have its captures destroyed twice with g++ 12.
  auto reading = ctx.runtime.run_blocking([access] { return access.credentials(); });
  admin::PeerRequests requests;
  requests.credentials = co_await std::move(reading);
  co_return requests;
}

}  // namespace

void register_diagnostics_commands(Dispatcher& d) {
  d.bind_state<AppState>("AppState");

  d.bind("get_node_status", [](const Args&, Context& ctx) -> Result<Reply> {
    // Discovery is dereferenced here and in the promotion below, so AppState must have it set
    // before either command runs.
    return nlohmann::json(system_commands::get_node_status(*ctx.state.get<AppState>().discovery));
  });
  d.bind("promote_to_master", [](const Args&, Context& ctx) -> Result<Reply> {
    if (auto r = system_commands::promote_to_master(*ctx.state.get<AppState>().discovery); !r)
      return std::unexpected(r.error());
    return Reply(nullptr);
  });

  d.bind_task("admin_get_recovery_sources", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    // The context is held by reference across every suspension, so it has to outlive the whole
    // task. Credentials are read first because the listing takes the finished requests by move.
    auto keying = peer_requests(ctx);
    admin::PeerRequests requests = co_await std::move(keying);
    auto listing = admin::admin_get_recovery_sources(ctx.state.get<db::DbPool>(), ctx.state.get<AppState>().discovery,
                                                     std::move(requests));
    auto sources = co_await std::move(listing);
    // The awaited value is the listing itself, not a Result, which is why no error branch stands
    // before the reply, unlike in the handover below.
    co_return Reply::raw(records::to_json(sources));
  });
  d.bind_task("admin_initiate_master_handover", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto keying = peer_requests(ctx);
    admin::PeerRequests requests = co_await std::move(keying);
    // Filled by position: pool, discovery, event channel, requests. The requests are moved in and
    // the context is then moved into the call, so neither may be used afterwards.
    admin::HandoverContext hc{ctx.state.get<db::DbPool>(), ctx.state.get<AppState>().discovery, &ctx.events,
                              std::move(requests)};
    auto handover = admin::admin_initiate_master_handover(std::move(hc), a.text("sourceId"));
    auto role = co_await std::move(handover);
    // The handover can fail after its waits; the error is then passed on, and otherwise the
    // returned role becomes the JSON reply.
    if (!role) co_return std::unexpected(role.error());
    co_return nlohmann::json(*role);
  });
  // File and database work, on the blocking pool.
  d.bind("admin_import_journal", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto report = admin::admin_import_journal(ctx.state.get<db::DbPool>(), a.text("sourcePath"));
    if (!report) return std::unexpected(report.error());
    // The report is written by the record writer as JSON text, so it is sent raw.
    return Reply::raw(records::to_json(*report));
  });
}

}  // namespace zembra::main
