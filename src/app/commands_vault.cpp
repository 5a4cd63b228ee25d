// Vault commands: the text of a file and its raw bytes for the UI (behind the path check of
// commands_app.cpp), and the stale-document purge.
#include "app/commands.h"
#include "db/pool.h"
#include "extractor/extractor.h"
#include "spell/upkeep.h"
#include "vault/purge.h"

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
}

}  // namespace zembra::main
