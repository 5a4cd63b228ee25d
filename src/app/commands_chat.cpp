// Chat history and session commands. Each body is SQL and runs on the blocking pool; a failure reaches
// the UI as the database's text unchanged.
#include "app/commands.h"
#include "chat/commands.h"
#include "db/pool.h"
#include "query/session.h"

namespace zembra::main {
namespace {

// Moves the JSON out of the result, so a long history is not copied on its way into the reply.
Result<Reply> json_reply(Result<nlohmann::json> r) {
  if (!r) return std::unexpected(r.error());
  return Reply(std::move(*r));
}

Result<Reply> null_reply(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

// The 64-bit count becomes a plain JSON number; zero is an ordinary success, distinct from an
// error.
Result<Reply> count_reply(Result<std::int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(*r);
}

// Returns a reference into the context's state, not a pool of its own, so it must not be kept
// beyond the call.
const db::DbPool& pool_of(Context& ctx) { return ctx.state.get<db::DbPool>(); }

}  // namespace

void register_chat_commands(Dispatcher& d) {
  d.bind_state<db::DbPool>("DbPool");

  // No return type is written where the body is a single helper call, because Result<Reply> is
  // deduced from the helper.
  d.bind("get_chat_history", [](const Args&, Context& ctx) { return json_reply(chat::get_chat_history(pool_of(ctx))); });
  d.bind("load_session", [](const Args& a, Context& ctx) {
    return json_reply(chat::load_session(pool_of(ctx), a.text("sessionId")));
  });
  d.bind("save_message", [](const Args& a, Context& ctx) {
    return null_reply(chat::save_message(pool_of(ctx), a.text("role"), a.text("content")));
  });
  // The return type is spelled out because the body returns an error, a null and a Reply, from
  // which no single type could be deduced.
  d.bind("get_pending_response", [](const Args& a, Context& ctx) -> Result<Reply> {
    auto r = query::session::get_pending_response(pool_of(ctx), a.text("sessionId"));
    if (!r) return std::unexpected(r.error());
    // Two layers are unwrapped: the outer result tells whether the lookup failed, the inner
    // optional whether a response is waiting. Nothing waiting is a success that replies null, so
    // the caller can tell it from an error.
    if (!*r) return nullptr;
    return Reply(std::move(**r));
  });
  d.bind("clear_chat_history", [](const Args&, Context& ctx) { return count_reply(chat::clear_chat_history(pool_of(ctx))); });
  d.bind("delete_chat_session", [](const Args& a, Context& ctx) {
    return count_reply(chat::delete_chat_session(pool_of(ctx), a.text("sessionId")));
  });

  d.bind("get_chat_sessions", [](const Args& a, Context& ctx) {
    // A missing sessionType is passed on as absent instead of being replaced by an empty string;
    // the archived list below does the same.
    return json_reply(chat::get_chat_sessions(pool_of(ctx), a.opt_text("sessionType")));
  });
  d.bind("get_archived_sessions", [](const Args& a, Context& ctx) {
    return json_reply(chat::get_archived_sessions(pool_of(ctx), a.opt_text("sessionType")));
  });
  d.bind("pin_session", [](const Args& a, Context& ctx) {
    // One command covers both directions through the flag, while archiving uses a separate command
    // for each.
    return null_reply(chat::pin_session(pool_of(ctx), a.text("sessionId"), a.flag("pinned")));
  });
  d.bind("archive_session", [](const Args& a, Context& ctx) {
    return null_reply(chat::archive_session(pool_of(ctx), a.text("sessionId")));
  });
  d.bind("unarchive_session", [](const Args& a, Context& ctx) {
    return null_reply(chat::unarchive_session(pool_of(ctx), a.text("sessionId")));
  });
  d.bind("rename_session", [](const Args& a, Context& ctx) {
    return null_reply(chat::rename_session(pool_of(ctx), a.text("sessionId"), a.text("name")));
  });
}

}  // namespace zembra::main
