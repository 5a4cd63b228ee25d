// Vault commands: the text of a file and its raw bytes for the UI (behind the path check of
// commands_app.cpp), and the stale-document purge.
#include "app/commands.h"
#include "db/pool.h"
#include "extractor/extractor.h"
#include "spell/upkeep.h"
#include "vault/index_folder.h"
#include "vault/purge.h"
#include "vault/search.h"

namespace zembra::main {

void register_vault_commands(Dispatcher& d) {
  d.bind_state<spell::SpellCorrectorSlot>("SpellCorrector");

  d.bind("extract_file_text", [](const Args& a, Context&) -> Result<Reply> {
    auto text = extractor::extract_file_text(a.text("path"));
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  });

  d.bind("read_file_base64", [](const Args& a, Context&) -> Result<Reply> {
    auto text = extractor::read_file_base64(a.text("path"));
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  });

  // Runs on the blocking pool: file-system checks and statements, one at a time.
  d.bind("vault_purge_stale", [](const Args&, Context& ctx) -> Result<Reply> {
    return nlohmann::json(vault::purge_stale(ctx.state.get<db::DbPool>()));
  });

  // Runs on the blocking pool: the walk, hashing and extraction, one file at a time, never on the IO threads.
  d.bind("vault_index_folder", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto report = vault::index_folder(ctx.state.get<db::DbPool>(), &ctx.events,
                                      ctx.state.get_shared<spell::SpellCorrectorSlot>(), a.text("path"));
    if (!report) return std::unexpected(report.error());
    return Reply::raw(vault::serialize_index_report(*report));
  });

  d.bind_task("vault_search", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto op = vault::search(ctx.state.get<db::DbPool>(), a.text("query"));
    auto hits = co_await std::move(op);
    if (!hits) co_return std::unexpected(hits.error());
    co_return Reply::raw(vault::serialize_search_hits(*hits));
  });
}

}  // namespace zembra::main
