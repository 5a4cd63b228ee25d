#pragma once
// Browser sign-in: a loopback listener on 127.0.0.1 (port chosen by the system), the maker's sign-in page
// opened in the browser with that port and a fresh `state`, and the one-time token of the callback that
// returns that `state` exchanged for the session tokens. The listener answers every other request with
// the waiting page, accepts one callback, and closes when the flow ends, whatever ends it.
//
//   cloud::SignInOptions o;
//   o.open = ui_host::default_open_operation();        // the desktop's open operation
//   auto reply = cloud::desktop_sign_in(o);              // {"email": …} or the UI's failure text
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "util/result.h"

namespace zembra::cloud {

enum class SignInPage { Waiting, SignedIn, Failed };

struct SignInPageState {
  SignInPage page = SignInPage::Waiting;
  std::string text;  // SignedIn: the e-mail (may be empty); Failed: the message
};

// "&", "<", ">" and the double quote replaced by their entities (in that order); nothing else.
std::string escape_html(std::string_view text);
// The complete HTML document the listener answers with.
std::string render_sign_in_page(const SignInPageState& state);

// ZEMBRA_SITE_URL when set, else VITE_SITE_URL when set (an empty value counts), else kDefaultSiteUrl.
std::string site_base_url();

// The value of the first query pair named `key` of a request target (form-urlencoded: percent escapes
// and "+" decoded), or nothing.
std::optional<std::string> query_value(std::string_view target, std::string_view key);

inline constexpr std::string_view kListenerGaveUp = "ZEMBRA did not finish signing in. Return to the app and try again.";

struct SignInOptions {
  // Opens an http(s) address in the user's browser; a failure is ignored.
  std::function<Result<void>(const std::string& address)> open;
  std::chrono::milliseconds callback_wait{300'000};  // for the accepted callback (measured on limits.clock)
  std::chrono::milliseconds outcome_wait{30'000};    // the listener's wait for the flow's outcome
  ServiceLimits limits{};                             // the exchange's bound; the clock; the caller's cancel
};

// Command `start_desktop_login_flow`: {"email": …}, or "AUTH_TIMEOUT", "AUTH_CANCELLED", a bind error,
// or one of the exchange's user messages.
Result<nlohmann::json> desktop_sign_in(const SignInOptions& options);

}  // namespace zembra::cloud
