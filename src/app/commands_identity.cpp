// Identity commands: the cloud session tokens, the credential-store PIN (answered inside the dispatcher
// call), the identity PIN commands and the governor session, and the reader of the escrow payload
// argument.
#include <asio/post.hpp>

#include "app/app_state.h"
#include "app/commands.h"
#include "db/pool.h"
#include "identity/commands.h"
#include "identity/pin.h"
#include "node/node_identity.h"
#include "peer_sync/activation.h"
#include "records/escrow.h"
#include "secure_store/secure_store.h"

namespace zembra::main {
namespace {

// Starts the replication activation, not awaited: marking the replicated tables reads and writes the
// database, so it runs on the blocking pool; its event goes out only while this dispatcher's sink is
// still there. The unlock and the first PIN both start it.
identity::StartActivation activation_starter(Context& ctx) {
  std::shared_ptr<platform::GuardedSink> events = ctx.lasting_events;
  peer_sync::Activation activation{events.get(), ctx.state.get<db::DbPool>(),
                                   ctx.state.get_shared<peer_sync::PeerSyncState>()};
  return [&rt = ctx.runtime, activation, events] {
    rt.spawn(rt.run_blocking([activation, events] { peer_sync::activate_crdt_sync(activation); }));
  };
}

}  // namespace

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

  // The credential-store PIN.
  d.bind("set_master_pin", [](const Args& a, Context&) -> Result<Reply> {
    if (auto r = secure_store::store_master_pin_hash(a.text("pin")); !r) return std::unexpected(r.error());
    return nullptr;
  });
  d.bind("verify_master_pin", [](const Args& a, Context&) -> Result<Reply> {
    auto r = secure_store::verify_master_pin_with_lockout(a.text("pin"));
    if (!r) return std::unexpected(r.error());
    return nlohmann::json(*r);
  });
  d.bind("get_pin_status", [](const Args&, Context&) -> Result<Reply> { return secure_store::pin_status(); });

  // The identity PIN and the governor session. The PIN bodies hash, so they run on the blocking pool.
  d.bind_state<AppState>("AppState");
  d.bind_state<db::DbPool>("DbPool");
  d.bind_state<peer_sync::PeerSyncState>("PeerSyncState");
  d.bind("identity_unlock", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = identity::identity_unlock(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>(), a.text("pin"),
                                       activation_starter(ctx));
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  });
  d.bind("identity_set_pin", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = identity::identity_set_pin(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>(), a.text("pin"),
                                        activation_starter(ctx));
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  });
  d.bind("identity_reset_pin", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = identity::identity_reset_pin(*ctx.state.get<AppState>().governor, ctx.state.get<db::DbPool>(),
                                          a.text("oldPin"), a.text("newPin"));
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  });
  d.bind("identity_has_pin", [](const Args&, Context& ctx) -> Result<Reply> {
    auto r = identity::identity_has_pin(ctx.state.get<db::DbPool>());
    if (!r) return std::unexpected(r.error());
    return std::move(*r);
  });
  d.bind("identity_lock", [](const Args&, Context& ctx) -> Result<Reply> {
    return identity::identity_lock(*ctx.state.get<AppState>().governor);
  });
}

}  // namespace zembra::main
