/*
 * Signs the user in through the browser and stores the resulting tokens. desktop_sign_in binds a
 * loopback port, opens the login page with that port and a random state, and waits while a
 * listener thread answers requests. A callback with the right state puts its token into the shared
 * Handover and keeps its own response waiting; the flow exchanges the token, stores the result and
 * settles the outcome, which that response then shows. The flow has to settle before it returns,
 * because ListenerGuard's destructor marks the flow as ended, stops the server and joins the
 * thread.
 */
#include "cloud/sign_in.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "records/json_writer.h"
#include "secure_store/secure_store.h"
#include "util/hex.h"
#include "util/random.h"

namespace zembra::cloud {

namespace http = platform::http;

namespace {

// Roughly the longest time a cancel or a passed deadline goes unnoticed: neither signals the
// condition variable, so the flow has to wake up and look.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// These strings go into the page without escaping, so they must stay fixed literals and never
// carry outside text.
struct PageLook {
  const char* title;
  const char* colour;
  const char* icon;
};

PageLook look_of(SignInPage page) {
  switch (page) {
    case SignInPage::Waiting: return {"Waiting for sign-in", "#60a5fa", "M12 7v5l3 2"};
    case SignInPage::SignedIn: return {"Signed in", "#4ade80", "M5 12.5l4.5 4.5L19 7.5"};
    case SignInPage::Failed: break;
  }
  // Failed leaves the switch to land here, so a value without a case of its own would also get the
  // failure look.
  return {"Sign-in didn't finish", "#f87171", "M12 7.5v5.5M12 16.5v.01"};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-urlencoded decoding: "+" is a space, "%XX" a byte; a broken escape stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign. The output is not scanned again, so that plus
      // does not become a space.
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not reveal
// how much of a guess was right. It needs equal lengths, hence the size test first, and two empty
// strings never match.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_web_address(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// What the flow and its listener share. One mutex guards it all; it is held only to read or change it.
struct Handover {
  std::mutex mu;
  std::condition_variable cv;
  std::string state;                        // the flow's `state`; a callback must return it
  // Stays true for the rest of the flow, so a repeated callback cannot replace the token already
  // handed over.
  bool spent = false;                       // a callback was accepted
  std::optional<std::string> ott;           // the accepted callback's one-time token
  // Set once listen_after_bind has returned and no callback can be served any more; the flow gives
  // up on it, and ListenerGuard waits for it before joining.
  bool listener_ended = false;
  // Set by ListenerGuard's destructor: it releases a callback still waiting for an outcome and
  // makes later ones be refused.
  bool flow_ended = false;
  std::optional<SignInPageState> outcome;   // the flow's outcome for the browser tab
};

// The answer to one request of the listener.
SignInPageState answer(const std::string& target, Handover& h, std::chrono::milliseconds outcome_wait) {
  auto ott = query_value(target, "ott");
  if (!ott) return {SignInPage::Waiting, {}};
  auto state = query_value(target, "state");
  std::unique_lock lock(h.mu);
  if (!state || h.spent || h.flow_ended || !same_secret(*state, h.state)) {
    // A token without the flow's state (a forged or stale callback) is never exchanged.
    if (h.flow_ended && state && same_secret(*state, h.state)) return {SignInPage::Failed, std::string(kListenerGaveUp)};
    return {SignInPage::Waiting, {}};
  }
  // Checking and setting spent under one lock lets a single callback through. The wait below gives
  // the mutex up, which is what allows the flow to read ott and later store the outcome.
  h.spent = true;
  h.ott = std::move(*ott);
  h.cv.notify_all();
  bool settled = h.cv.wait_for(lock, outcome_wait, [&] { return h.outcome.has_value() || h.flow_ended; });
  // An outcome wins even if flow_ended was set before this thread woke up; only a timeout or a
  // flow that ended without settling gives the general failure text.
  if (settled && h.outcome) return *h.outcome;
  return {SignInPage::Failed, std::string(kListenerGaveUp)};
}

// The listener thread's body: serves until the flow stops the server (or the server fails).
void serve_sign_in_callback(const std::shared_ptr<httplib::Server>& server, const std::shared_ptr<Handover>& h) {
  // Blocks until the server stops or fails. Both ways reach the flag below, so neither the flow
  // nor the guard waits for a listener that is gone.
  server->listen_after_bind();
  std::lock_guard lock(h->mu);
  h->listener_ended = true;
  h->cv.notify_all();
}

// Ends the listener when the flow ends, for any reason: the outcome (or its absence) is settled first
// so an answered callback gets its page, then the port closes.
struct ListenerGuard {
  std::shared_ptr<httplib::Server> server;
  std::shared_ptr<Handover> handover;
  std::thread thread;
  ~ListenerGuard() {
    {
      std::lock_guard lock(handover->mu);
      handover->flow_ended = true;
      handover->cv.notify_all();
    }
    // A stop that comes before the thread has begun to listen does nothing: repeat it until it ends.
    if (thread.joinable()) {
      std::unique_lock lock(handover->mu);
      while (!handover->listener_ended) {
        // The mutex must be free here: the listener thread needs it to finish an answer and to set
        // listener_ended, so holding it throughout would block the join for good.
        lock.unlock();
        server->stop();
        lock.lock();
        handover->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return handover->listener_ended; });
      }
      lock.unlock();
      thread.join();
    }
  }
};

// Wakes the callback waiting in answer(). Call it before the flow returns, or the tab is told that
// signing in did not finish even when it did.
void settle(Handover& h, SignInPageState page) {
  std::lock_guard lock(h.mu);
  h.outcome = std::move(page);
  h.cv.notify_all();
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The exchange of the one-time token; the user message on failure.
Result<std::string> exchange_token(const std::string& ott, const ServiceLimits& limits) {
  const std::string host(kSiteHost);
  http::Request req;
  req.method = "POST";
  req.url = trim_trailing_slashes(api_base_url()) + "/auth/ott";
  req.headers = {{"Content-Type", "application/json"}};
  records::JsonWriter w(req.body);
  w.begin_object();
  w.key("client");
  w.string("desktop");
  w.key("ott");
  w.string(ott);
  w.end_object();
  auto reply = send_request(std::move(req), limits);
  // Each failure returns text meant for the user, which ends up both in the caller's error and on
  // the browser page.
  if (!reply) return fail("ZEMBRA could not reach " + host + " to finish signing in.");
  if (reply->status < 200 || reply->status >= 300)
    return fail("The sign-in link expired or was already used. Return to ZEMBRA and try again.");
  std::optional<nlohmann::json> v;
  if (reply->body) {
    if (auto p = parse_json(*reply->body)) v = std::move(*p);
  }
  if (!v) return fail("Unexpected response from " + host + ".");
  // A missing key, a null and a value of another type all count as absent, so get<std::string>()
  // is never called on something that would make it throw.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!v->is_object()) return std::nullopt;
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto token = text_of("token");
  if (!token) return fail("No token in the response from " + host + ".");
  // The e-mail is only for display, so its absence does not fail the sign-in; the page then leaves
  // the address out.
  std::string email = text_of("email").value_or("");
  constexpr const char* kNotSaved = "Could not save credentials on this computer. Please try again.";
  // The flag tells the two stored tokens apart: false for the session token, true for the refresh
  // token. Storage comes before settle(), so the page reports success only after the writes have
  // succeeded.
  if (!secure_store::write_session_token(*token, false)) return fail(kNotSaved);
  if (auto refresh = text_of("refreshToken")) {
    if (!secure_store::write_session_token(*refresh, true)) return fail(kNotSaved);
  }
  return email;
}

}  // namespace

// Handling one character at a time keeps the "&" of an entity just written from being escaped
// again: "<b" becomes "&lt;b", not "&amp;lt;b".
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The state's text comes from outside this file, from the service's reply or an error, so it is
// escaped before it enters the markup.
std::string render_sign_in_page(const SignInPageState& state) {
  const PageLook look = look_of(state.page);
  std::string body;
  switch (state.page) {
    case SignInPage::Waiting:
      body = fmt::format("Finish signing in on {}, then return to ZEMBRA.", kSiteHost);
      break;
    case SignInPage::SignedIn:
      body = state.text.empty()
                 ? std::string("ZEMBRA is ready. You can close this tab and return to the app.")
                 : fmt::format("ZEMBRA is now signed in as <strong>{}</strong>. You can close this tab and return to the app.",
                               escape_html(state.text));
      break;
    case SignInPage::Failed:
      body = fmt::format("{} ZEMBRA is still signed out.", escape_html(state.text));
      break;
  }
  // Literal braces of the style sheet are doubled because fmt reads single ones as fields; a
  // single brace added to the CSS breaks the format. The two digits after {colour} are an alpha
  // value: "#4ade80" becomes "#4ade801a", about 10% opaque, and with "4d" about 30%. Inserted
  // values are not parsed again, so braces in a message do no harm.
  return fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>ZEMBRA · {title}</title>
<style>
*{{box-sizing:border-box}}
body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:24px;background:radial-gradient(ellipse at top,#0d1b3a 0%,#050b18 60%);color:#e2e8f0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}}
.card{{width:100%;max-width:420px;padding:40px 32px;border-radius:32px;text-align:center;background:rgba(255,255,255,.03);border:1px solid rgba(255,255,255,.08);box-shadow:0 25px 50px -12px rgba(0,0,0,.5)}}
.brand{{display:flex;align-items:center;justify-content:center;gap:10px;margin-bottom:28px}}
.mark{{width:36px;height:36px;border-radius:10px;background:#2563eb;box-shadow:0 10px 15px -3px rgba(37,99,235,.25);display:flex;align-items:center;justify-content:center}}
.word{{font-size:20px;font-weight:900;font-style:italic;letter-spacing:-.05em;text-transform:uppercase;color:#fff}}
.status{{width:56px;height:56px;border-radius:18px;margin:0 auto 18px;display:flex;align-items:center;justify-content:center;background:{colour}1a;border:1px solid {colour}4d}}
h1{{margin:0 0 10px;font-size:22px;font-weight:900;letter-spacing:-.03em;color:#fff}}
p{{margin:0;font-size:14px;line-height:1.6;color:#94a3b8}}
p strong{{color:#e2e8f0}}
</style>
</head>
<body>
<main class="card">
<div class="brand"><div class="mark"><svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="#fff" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z"/></svg></div><span class="word">Zembra</span></div>
<div class="status"><svg width="28" height="28" viewBox="0 0 24 24" fill="none" stroke="{colour}" stroke-width="2.5" stroke-linecap="round" stroke-linejoin="round"><path d="{icon}"/></svg></div>
<h1>{title}</h1>
<p>{body}</p>
</main>
</body>
</html>
)",
      fmt::arg("title", look.title), fmt::arg("colour", look.colour), fmt::arg("icon", look.icon),
      fmt::arg("body", body));
}

std::string site_base_url() {
  if (const char* v = std::getenv("ZEMBRA_SITE_URL"); v != nullptr) return v;
  if (const char* v = std::getenv("VITE_SITE_URL"); v != nullptr) return v;
  return std::string(kDefaultSiteUrl);
}

// The query is split before anything is decoded, so an escaped "%26" stays inside its value. For
// "/?ott=a%26b&state=x#y" and the key "ott" the result is "a&b"; the part from "#" on is dropped
// first.
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    if (name != key) continue;
    // A name without "=" is present with an empty value, which differs from the nullopt of a name
    // that does not occur.
    return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Result<nlohmann::json> desktop_sign_in(const SignInOptions& options) {
  auto h = std::make_shared<Handover>();
  // Thirty-two random bytes become 64 hex digits, which need no escaping in the address. Writing
  // without the mutex is fine here because the listener thread does not exist yet.
  h->state = util::to_hex(util::random_bytes(32));

  auto server = std::make_shared<httplib::Server>();
  // The server takes ownership of the pool. Its one worker is occupied while a callback waits for
  // the outcome, so further requests queue until then.
  server->new_task_queue = [] { return new httplib::ThreadPool(1); };  // one request at a time
  // Closing each connection after one response keeps an idle browser connection from holding the
  // only worker.
  server->set_keep_alive_max_count(1);
  const auto outcome_wait = options.outcome_wait;
  // Runs ahead of routing and reports each request as handled, so the server needs no routes and
  // any path can carry the callback. The captured shared pointer keeps the Handover alive for as
  // long as the server may call this.
  server->set_pre_routing_handler([h, outcome_wait](const httplib::Request& req, httplib::Response& res) {
    SignInPageState page = answer(req.target, *h, outcome_wait);
    res.status = 200;
    res.set_content(render_sign_in_page(page), "text/html; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  // No SO_REUSEPORT: another program of this user must not share the port and take the callback.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // bind.
  errno = 0;
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port < 0) return fail(errno != 0 ? std::string(std::strerror(errno)) : std::string("cannot bind 127.0.0.1:0"));

  const std::string address =
      fmt::format("{}/account/login?desktop_port={}&state={}", site_base_url(), port, h->state);
  // The wait for the callback is counted from the moment the browser is sent to the page: a deadline
  // taken after it would start late by however long this thread waited for a core meanwhile.
  platform::Clock& clock = options.limits.clock != nullptr ? *options.limits.clock : platform::real_clock();
  const auto deadline = clock.steady_now() + options.callback_wait;
  // The port is bound by now, so the address can name it before the thread starts serving. The
  // result of open is dropped: if no browser appears, the flow simply runs into its deadline or a
  // cancel.
  if (options.open && is_web_address(address)) (void)options.open(address);
  fmt::print("[DESKTOP-AUTH] Loopback :{} — browser opened for sign-in\n", port);
  std::fflush(stdout);

  // From here on every return runs the guard's destructor, which stops the server and joins the
  // thread. It exists before the thread starts, so no started thread is left without its cleanup.
  ListenerGuard guard{server, h, {}};
  guard.thread = std::thread([server, h] { serve_sign_in_callback(server, h); });

  std::string ott;
  {
    // This lock lives in an inner scope so that the returns in the loop release it before the
    // guard's destructor locks the same mutex.
    std::unique_lock lock(h->mu);
    for (;;) {
      h->cv.wait_for(lock, kWaitSlice, [&] { return h->ott.has_value() || h->listener_ended; });
      // The token is looked at first, so one that arrived in the same slice as a cancel, the
      // deadline or the listener's end is still used.
      if (h->ott) {
        ott = *h->ott;
        break;
      }
      if (h->listener_ended) return fail("AUTH_CANCELLED");
      if (options.limits.cancel != nullptr && options.limits.cancel->cancelled()) return fail("AUTH_CANCELLED");
      if (clock.steady_now() >= deadline) return fail("AUTH_TIMEOUT");
    }
  }

  auto email = exchange_token(ott, options.limits);
  if (!email) {
    // The browser tab and the caller get the same message.
    settle(*h, {SignInPage::Failed, email.error().message});
    return std::unexpected(email.error());
  }
  settle(*h, {SignInPage::SignedIn, *email});
  fmt::print("[DESKTOP-AUTH] Signed in as {}\n", *email);
  std::fflush(stdout);
  nlohmann::json out = nlohmann::json::object();
  out["email"] = *email;
  return out;
}

}  // namespace zembra::cloud
