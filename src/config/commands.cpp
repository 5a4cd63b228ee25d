/*
 * Connects the three configuration commands to the store functions of the same names: each handler
 * takes the shared DbPool from the context, passes on the text arguments and turns a store error
 * into the command's error.
 */
#include "config/commands.h"

#include "config/store.h"
#include "db/pool.h"

namespace zembra::config {

void register_commands(main::Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  d.bind("config_get", [](const main::Args& a, main::Context& ctx) -> Result<main::Reply> {
    auto v = config_get(ctx.state.get<db::DbPool>(), a.text("key"));
    if (!v) return std::unexpected(v.error());
    // The result holds an optional: a missing value replies null, which the caller can tell from
    // an empty string.
    if (!*v) return nullptr;
    return nlohmann::json(std::move(**v));
  });

  d.bind("config_set", [](const main::Args& a, main::Context& ctx) -> Result<main::Reply> {
    auto r = config_set(ctx.state.get<db::DbPool>(), a.text("key"), a.text("value"));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(true);
  });

  d.bind("config_get_all", [](const main::Args&, main::Context& ctx) -> Result<main::Reply> {
    auto all = config_get_all(ctx.state.get<db::DbPool>());
    if (!all) return std::unexpected(all.error());
    return std::move(*all);
  });
}

}  // namespace zembra::config
