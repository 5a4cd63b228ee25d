// Identity commands: the cloud session tokens (answered inside the dispatcher call) and the reader of
// the escrow payload argument.
#include "app/commands.h"
#include "identity/secure_store.h"
#include "records/escrow.h"

namespace zembra::main {

void register_identity_commands(Dispatcher& d) {
  // The `payload` of decrypt_from_escrow: object or array form (Args::record<records::EscrowPayload>).
  d.bind_reader<records::EscrowPayload>("EscrowPayload", [](const nlohmann::json& v) {
    return records::from_value<records::EscrowPayload>(v);
  });

  d.bind("get_session_token", [](const Args& a, Context&) -> Result<Reply> {
    auto token = secure_store::get_session_token(a.flag("isRefresh"));
    if (!token) return std::unexpected(token.error());
    return nlohmann::json(*token);
  });
  // The token is decoded before the flag (table order), so a call missing both reports the token.
  d.bind("store_session_token", [](const Args& a, Context&) -> Result<Reply> {
    if (auto r = secure_store::store_session_token(a.text("token"), a.flag("isRefresh")); !r)
      return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("clear_session_tokens", [](const Args&, Context&) -> Result<Reply> {
    secure_store::clear_session_tokens();
    return nullptr;
  });
}

}  // namespace zembra::main
