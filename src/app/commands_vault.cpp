// Vault commands: the text of a file and its raw bytes for the UI (behind the path check of
// commands_app.cpp), the stale-document purge, folder indexing, search, and the vault page's statistics,
// folder counts, folder list, folder removal and clear-all.
#include <cstdlib>

#include "app/commands.h"
#include "config/store.h"
#include "db/pool.h"
#include "extractor/extractor.h"
#include "spell/upkeep.h"
#include "vault/index_folder.h"
#include "vault/purge.h"
#include "vault/search.h"
#include "vault/stats.h"
#include "vault/topics.h"
#include "vault/sync_receive.h"
#include "vault/upkeep.h"
#include "vault/folder_picker.h"
#include "app/app_state.h"

namespace zembra::main {

namespace {

// The cap on a file read whole: the setting when the database is open, else the default.
std::uint64_t file_cap(Context& ctx) {
  const auto* pool = ctx.state.try_get<db::DbPool>();
  return pool ? config::max_file_bytes(*pool) : platform::kDefaultMaxFileBytes;
}

}  // namespace

void register_vault_commands(Dispatcher& d) {
  d.bind_state<spell::SpellCorrectorSlot>("SpellCorrector");

  d.bind("extract_file_text", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto text = extractor::extract_file_text(a.text("path"), file_cap(ctx));
    if (!text) return std::unexpected(text.error());
    return nlohmann::json(std::move(*text));
  });

  d.bind("read_file_base64", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto text = extractor::read_file_base64(a.text("path"), file_cap(ctx));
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

  // The vault page's statistics, folders and removals: statements one after another on the blocking pool.
  d.bind("vault_get_stats", [](const Args&, Context& ctx) -> Result<Reply> {
    auto stats = vault::get_stats(ctx.state.get<db::DbPool>());
    if (!stats) return std::unexpected(stats.error());
    return Reply::raw(vault::serialize_vault_stats(*stats));
  });
  d.bind("vault_folder_counts", [](const Args&, Context& ctx) -> Result<Reply> {
    return Reply::raw(vault::serialize_folder_counts(vault::folder_counts(ctx.state.get<db::DbPool>())));
  });
  d.bind("vault_clear_all", [](const Args&, Context& ctx) -> Result<Reply> {
    auto n = vault::clear_all(ctx.state.get<db::DbPool>());
    if (!n) return std::unexpected(n.error());
    return nlohmann::json(*n);
  });
  d.bind("vault_list_folders", [](const Args&, Context& ctx) -> Result<Reply> {
    auto folders = vault::list_folders(ctx.state.get<db::DbPool>());
    if (!folders) return std::unexpected(folders.error());
    return nlohmann::json(*folders);
  });
  d.bind("vault_remove_folder", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto n = vault::remove_folder(ctx.state.get<db::DbPool>(), a.text("folder"));
    if (!n) return std::unexpected(n.error());
    return nlohmann::json(*n);
  });

  d.bind("vault_get_topics", [](const Args&, Context& ctx) -> Result<Reply> {
    auto topics = vault::get_topics(ctx.state.get<db::DbPool>());
    if (!topics) return std::unexpected(topics.error());
    return nlohmann::json(*topics);
  });
  d.bind("vault_reset_embeddings", [](const Args&, Context& ctx) -> Result<Reply> {
    auto n = vault::reset_embeddings(ctx.state.get<db::DbPool>());
    if (!n) return std::unexpected(n.error());
    return nlohmann::json(*n);
  });
  d.bind("vault_sync_export", [](const Args&, Context& ctx) -> Result<Reply> {
    auto docs = vault::sync_export(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>());
    if (!docs) return std::unexpected(docs.error());
    return Reply::raw(vault::serialize_remote_documents(*docs));
  });
  // A peer's documents merged here, statement by statement on the blocking pool. The list is read whole
  // before the body runs: a document with a missing or repeated key fails the call and nothing runs.
  d.bind_reader<std::vector<records::RemoteDocument>>("RemoteDocument", [](const nlohmann::json& v) {
    return records::from_value<std::vector<records::RemoteDocument>>(v);
  });
  d.bind("vault_sync_receive", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto report = vault::sync_receive(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>(), &ctx.events,
                                      a.record<std::vector<records::RemoteDocument>>("remoteDocs"));
    if (!report) return std::unexpected(report.error());
    return Reply::raw(records::to_json(*report));
  });
  // Waits on the blocking pool until the dialog closes.
  d.bind("pick_vault_folder", [](const Args&, Context& ctx) -> Result<Reply> {
    const auto* host = ctx.state.try_get<FolderDialogHost>();
    vault::OpenFileDialog open = host ? host->open : vault::OpenFileDialog{};
    // Test setting for runs without a window: ZEMBRA_TEST_PICK_FOLDER is the folder "chosen" (empty: the
    // dialog was cancelled).
    const char* test_pick = std::getenv("ZEMBRA_TEST_PICK_FOLDER");
    if (!open && test_pick != nullptr) {
      open = [chosen = std::string(test_pick)](const nlohmann::json&) -> Result<nlohmann::json> {
        return chosen.empty() ? nlohmann::json(nullptr) : nlohmann::json(chosen);
      };
    }
    auto folder = vault::pick_vault_folder(open);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return nlohmann::json(nullptr);
    return nlohmann::json(**folder);
  });

  // Runs on the blocking pool like folder indexing.
  d.bind("vault_index_demo", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto report = vault::index_demo_vault(&ctx.events, ctx.state.get<db::DbPool>(),
                                          ctx.state.get_shared<spell::SpellCorrectorSlot>(), a.text("industry"));
    if (!report) return std::unexpected(report.error());
    return Reply::raw(vault::serialize_index_report(*report));
  });

  d.bind_task("vault_search", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    auto op = vault::search(ctx.state.get<db::DbPool>(), a.text("query"));
    auto answer = co_await std::move(op);
    if (!answer) co_return std::unexpected(answer.error());
    co_return Reply::raw(vault::serialize_search_answer(*answer));
  });
}

}  // namespace zembra::main
