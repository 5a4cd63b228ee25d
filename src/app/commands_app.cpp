// The commands the dispatcher answers itself (greet, get_setup_status, get_local_secret) and the path
// check in front of the file-reading commands.
#include <fmt/format.h>

#include "app/app_state.h"
#include "app/commands.h"
#include "governor/file_guard.h"
#include "app/local_secret.h"
#include "app/setup_status.h"
#include "app/system_health.h"
#include "db/pool.h"
#include "identity/commands.h"

namespace zembra::main {

void register_app_commands(Dispatcher& d) {
  d.bind_state<SetupStatus>("SetupStatus");

  d.bind("greet", [](const Args& a, Context&) -> Result<Reply> {
    return nlohmann::json(fmt::format("Hello, {}! You are running ZEMBRA AI.", a.text("name")));
  });

  d.bind("get_setup_status", [](const Args&, Context& ctx) -> Result<Reply> {
    return to_json(get_setup_status(ctx.state.get<SetupStatus>()));
  });

  // The secret opens every store of the backend service: handed out only while no PIN is set or the
  // session is unlocked.
  d.bind("get_local_secret", [](const Args&, Context& ctx) -> Result<Reply> {
    auto allowed =
        identity::check_local_secret_access(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>());
    if (!allowed) return std::unexpected(allowed.error());
    return nlohmann::json(init_local_secret());
  });

  // The reply is a JSON string holding the record's JSON text.
  d.bind("get_system_health", [](const Args&, Context&) -> Result<Reply> {
    auto text = get_system_health();
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(*text);
  });

  for (std::string_view command : {"extract_file_text", "read_file_base64"}) {
    d.guard(command, [](const Args& a) { return governor::check_readable_path(a.text("path")); });
  }
}

}  // namespace zembra::main
