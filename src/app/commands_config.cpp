// Configuration commands: read and write settings of the configuration store.
#include "app/commands.h"
#include "config/store.h"
#include "db/pool.h"

namespace zembra::main {

void register_config_commands(Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  d.bind("config_get", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto v = config::config_get(ctx.state.get<db::DbPool>(), a.text("key"));
    if (!v) return std::unexpected(v.error());
    // A key without a value is a success that replies null; a failed read has already left with
    // its error on the line before.
    if (!*v) return nullptr;
    return nlohmann::json(std::move(**v));
  });

  d.bind("config_set", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = config::config_set(ctx.state.get<db::DbPool>(), a.text("key"), a.text("value"));
    if (!r) return std::unexpected(r.error());
    // A successful write replies true, not the stored value.
    return nlohmann::json(true);
  });

  d.bind("config_get_all", [](const Args&, Context& ctx) -> Result<Reply> {
    auto all = config::config_get_all(ctx.state.get<db::DbPool>());
    if (!all) return std::unexpected(all.error());
    // The value is already JSON. The explicit move matters because *all is a part of the result,
    // not a local variable, and would otherwise be copied.
    return std::move(*all);
  });
}

}  // namespace zembra::main
