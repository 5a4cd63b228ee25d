// Connector commands: the Google Drive account link held by the backend service.
#include "app/commands.h"
#include "app/local_secret.h"
#include "connectors/gdrive_link.h"
#include "records/record.h"
#include "ui_host/platform_commands.h"

namespace zembra::main {

void register_connector_commands(Dispatcher& d) {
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
