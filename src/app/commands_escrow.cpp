// Escrow commands: the recovery-code escrow of the vault key (answered inside the dispatcher call) and
// the identity-password escrow (run on the blocking pool: each call runs one Argon2id derivation).
#include "app/commands.h"
#include "app/setup.h"
#include "identity/backup_escrow.h"
#include "identity/identity_escrow.h"
#include "records/escrow.h"
#include "records/record.h"

namespace zembra::main {

void register_escrow_commands(Dispatcher& d) {
  d.bind("ensure_backup_escrow", [](const Args&, Context&) -> Result<Reply> {
    auto code = backup_escrow::ensure_escrow();
    if (!code) return std::unexpected(code.error());
    if (!*code) return nullptr;
    return nlohmann::json(**code);
  });
  d.bind("backup_recovery_status", [](const Args&, Context&) -> Result<Reply> {
    auto present = backup_escrow::escrow_status();
    if (!present) return std::unexpected(present.error());
    return nlohmann::json(*present);
  });
  d.bind("regenerate_backup_recovery", [](const Args&, Context&) -> Result<Reply> {
    auto code = backup_escrow::regenerate_escrow();
    if (!code) return std::unexpected(code.error());
    return nlohmann::json(*code);
  });
  d.bind("confirm_backup_recovery", [](const Args& a, Context&) -> Result<Reply> {
    if (auto r = backup_escrow::confirm_escrow(a.text("lastCharacters")); !r) return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("restore_vault_key_from_escrow", [](const Args& a, Context& ctx) -> Result<Reply> {
    if (auto r = backup_escrow::restore_vault_key(a.text("recoveryCode")); !r) return std::unexpected(r.error());
    // The key is back: a database that stayed closed for want of it opens now (a failure to open it is the
    // setup status and every command's answer from then on; the restore itself succeeded).
    if (auto* reopen = ctx.state.try_get<DatabaseReopen>(); reopen != nullptr && reopen->reopen) (void)reopen->reopen();
    return nullptr;
  });
  d.bind("encrypt_for_escrow", [](const Args& a, Context&) -> Result<Reply> {
    auto payload = auth::encrypt_for_escrow(a.text("vaultKey"), a.text("identityPassword"));
    if (!payload) return std::unexpected(payload.error());
    return Reply::raw(records::to_json(*payload));
  });
  d.bind("decrypt_from_escrow", [](const Args& a, Context&) -> Result<Reply> {
    auto key = auth::decrypt_from_escrow(a.record<records::EscrowPayload>("payload"), a.text("identityPassword"));
    if (!key) return std::unexpected(key.error());
    return nlohmann::json(*key);
  });
}

}  // namespace zembra::main
