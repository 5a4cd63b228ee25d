// Connector commands: the registry, sync-now, and the Google Drive account link held by the backend service.
#include "app/commands.h"
#include "app/local_secret.h"
#include "connectors/connector_sync.h"
#include "connectors/gdrive_link.h"
#include "connectors/registry.h"
#include "db/pool.h"
#include "records/record.h"
#include "ui_host/platform_commands.h"
#include "vault/connector_documents.h"

namespace zembra::main {

void register_connector_commands(Dispatcher& d) {
  d.bind_reader<records::CreateConnectorParams>("CreateConnectorParams", [](const nlohmann::json& v) {
    return records::from_value<records::CreateConnectorParams>(v);
  });

  // The registry: one or two statements each on the blocking pool. Connectors go out through the record
  // writer, which redacts a NAS password.
  d.bind("connector_create", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto c = connectors::connector_create(ctx.state.get<db::DbPool>(), a.record<records::CreateConnectorParams>("params"));
    if (!c) return std::unexpected(c.error());
    return Reply::raw(records::to_json(*c));
  });
  d.bind("connector_get", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto c = connectors::get_connector(ctx.state.get<db::DbPool>(), a.text("id"));
    if (!c) return std::unexpected(c.error());
    if (!*c) return nullptr;
    return Reply::raw(records::to_json(**c));
  });
  d.bind("connector_list", [](const Args&, Context& ctx) -> Result<Reply> {
    auto list = connectors::list_connectors(ctx.state.get<db::DbPool>());
    if (!list) return std::unexpected(list.error());
    return Reply::raw(records::to_json(*list));
  });
  d.bind("connector_list_due_retry", [](const Args&, Context& ctx) -> Result<Reply> {
    auto list = connectors::list_due_retry(ctx.state.get<db::DbPool>());
    if (!list) return std::unexpected(list.error());
    return Reply::raw(records::to_json(*list));
  });
  d.bind("connector_delete", [](const Args& a, Context& ctx) -> Result<Reply> {
    // What the connector pulled leaves the vault with it, in the same transaction.
    auto gone = connectors::delete_connector(ctx.state.get<db::DbPool>(), a.text("id"), vault::connector_vault_index());
    if (!gone) return std::unexpected(gone.error());
    return nlohmann::json(*gone);
  });
  d.bind("connector_reset", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto change = connectors::connector_reset(ctx.state.get<db::DbPool>(), a.text("id"));
    if (!change) return std::unexpected(change.error());
    return Reply::raw(records::to_json(*change));
  });
  // Waits for the whole run as a task; the run's own work goes to the blocking pool.
  d.bind_task("connector_sync_now", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto env = ctx.state.get_shared<connector_sync::SyncEnv>();
    if (!env) co_return fail("STARTING: the connector sync is not set up yet");
    auto word = co_await connector_sync::connector_sync_now(env, a.text("id"));
    if (!word) co_return std::unexpected(word.error());
    co_return nlohmann::json(*word);
  });

  // Each runs on the blocking pool: one request with its own client and time limit.
  d.bind("gdrive_connect", [](const Args&, Context&) -> Result<Reply> {
    auto r = connectors::gdrive_connect(init_local_secret(), ui_host::default_open_operation());
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
  });
  d.bind("gdrive_connection_status", [](const Args&, Context&) -> Result<Reply> {
    auto r = connectors::gdrive_connection_status(init_local_secret());
    if (!r) return std::unexpected(r.error());
    return Reply::raw(records::to_json(*r));
  });
  d.bind("gdrive_disconnect", [](const Args&, Context&) -> Result<Reply> {
    auto r = connectors::gdrive_disconnect(init_local_secret());
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(nullptr);
  });
}

}  // namespace zembra::main
