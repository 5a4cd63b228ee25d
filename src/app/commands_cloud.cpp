// Cloud account commands: sign-in (password and browser), the session, the account, knowledge patches
// and credits. Each runs on a thread of its own (its requests wait on the maker's service, the browser
// sign-in up to five minutes); leaving the call cancels its request.
#include <exception>
#include <optional>
#include <string>

#include "app/commands.h"
#include "cloud/account.h"
#include "cloud/client.h"
#include "cloud/credits.h"
#include "cloud/patches.h"
#include "cloud/sign_in.h"
#include "db/pool.h"
#include "platform/own_thread.h"
#include "ui_host/platform_commands.h"

namespace zembra::main {

namespace {

using platform::http::CancelToken;

cloud::ServiceLimits limits_for(const CancelToken& t) {
  cloud::ServiceLimits l;
  l.cancel = &t;
  return l;
}

// Runs `fn(token)` on a thread of its own. Neither this nor the command bodies are coroutines: they build
// the job and hand back its awaitable (g++ 12 destroys captures of lambdas made inside a co_await twice).
template <class F>
asio::awaitable<Result<Reply>> on_own_thread(Context& ctx, F fn) {
  return platform::own_thread::run<Result<Reply>>(ctx.runtime.executor(), [fn = std::move(fn)](const CancelToken& t) -> Result<Reply> {
    try {
      return fn(t);
    } catch (const std::exception& e) {
      return fail(std::string("unexpected failure: ") + e.what());
    }
  });
}

template <class T>
Result<Reply> json_reply(Result<T> r) {
  if (!r) return std::unexpected(r.error());
  return Reply(nlohmann::json(std::move(*r)));
}

Result<Reply> raw_reply(Result<std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Reply::raw(std::move(*r));
}

}  // namespace

void register_cloud_commands(Dispatcher& d) {
  d.bind_task("cloud_login", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [email = a.text("email"), password = a.text("password")](const CancelToken& t) {
      return json_reply(cloud::cloud_login(email, password, limits_for(t)));
    });
  });
  d.bind_task("refresh_cloud_session", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [](const CancelToken& t) { return json_reply(cloud::refresh_cloud_session(limits_for(t))); });
  });
  d.bind_task("start_desktop_login_flow", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [](const CancelToken& t) {
      cloud::SignInOptions o;
      o.open = ui_host::default_open_operation();  // the open operation of gdrive_connect and plugin:shell|open
      o.limits.cancel = &t;
      return json_reply(cloud::desktop_sign_in(o));
    });
  });
  d.bind_task("account_status", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [](const CancelToken& t) -> Result<Reply> {
      return Reply(account::account_status(limits_for(t)));
    });
  });
  d.bind_task("account_sign_out", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [](const CancelToken&) -> Result<Reply> { return Reply(account::account_sign_out()); });
  });
  d.bind_task("cloud_request", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(
        ctx, [method = a.text("method"), path = a.text("path"), body = a.opt_json("body")](const CancelToken& t) {
          return json_reply(account::cloud_request(method, path, body, limits_for(t)));
        });
  });
  d.bind_task("vault_get_balance", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [](const CancelToken& t) { return raw_reply(cloud::vault_get_balance(limits_for(t))); });
  });
  d.bind_task("vault_get_history", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
    std::optional<std::uint32_t> page;
    if (auto p = a.opt_integer("page")) page = static_cast<std::uint32_t>(*p);
    return on_own_thread(ctx, [page](const CancelToken& t) {
      return raw_reply(cloud::vault_get_history(page, limits_for(t)));
    });
  });
  d.bind_task("knowledge_patch_sync", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [pool = ctx.state.get<db::DbPool>()](const CancelToken& t) {
      return json_reply(cloud::sync_knowledge_patches(pool, limits_for(t)));
    });
  });
  d.bind_task("knowledge_patch_list", [](Args, Context& ctx) -> asio::awaitable<Result<Reply>> {
    return on_own_thread(ctx, [pool = ctx.state.get<db::DbPool>()](const CancelToken&) {
      return json_reply(cloud::knowledge_patch_list(pool));
    });
  });
}

}  // namespace zembra::main
