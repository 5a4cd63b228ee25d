// Backup commands: the archives of the backups folder, a backup to a target, and restore. Each body
// does file work (and the Drive upload), so each runs on the blocking pool.
#include "app/commands.h"
#include "backup/backup.h"
#include "db/pool.h"
#include "platform/paths.h"
#include "records/backup.h"
#include "records/record.h"

namespace zembra::main {
namespace {

Result<Reply> text_reply(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(std::move(*r));
}

Result<Reply> null_reply(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace

void register_backup_commands(Dispatcher& d) {
  d.bind_reader<records::BackupTarget>("BackupTarget", records::read_backup_target);

  d.bind("list_backups", [](const Args&, Context&) -> Result<Reply> {
    auto list = backup::list_backups(platform::paths::app_data_dir());
    if (!list) return std::unexpected(list.error());
    return Reply::raw(records::to_json(*list));
  });
  d.bind("delete_backup", [](const Args& a, Context&) -> Result<Reply> {
    return null_reply(backup::delete_backup(platform::paths::app_data_dir(), a.text("path")));
  });
  d.bind("export_backup", [](const Args& a, Context&) -> Result<Reply> {
    return null_reply(backup::export_backup(a.text("srcPath"), a.text("destPath")));
  });
  d.bind("perform_automated_backup", [](const Args& a, Context& ctx) -> Result<Reply> {
    backup::BackupOptions options;
    options.pool = ctx.state.try_get<db::DbPool>();  // the open database, for a consistent image
    return text_reply(backup::perform_automated_backup(platform::paths::app_data_dir(),
                                                       a.record<records::BackupTarget>("target"), options));
  });
  d.bind("perform_restore", [](const Args& a, Context&) -> Result<Reply> {
    return text_reply(backup::perform_restore(platform::paths::app_data_dir(), a.record<records::BackupTarget>("target")));
  });
  d.bind("restore_from_path", [](const Args& a, Context&) -> Result<Reply> {
    return text_reply(backup::restore_from_path(platform::paths::app_data_dir(), a.text("path")));
  });
}

}  // namespace zembra::main
