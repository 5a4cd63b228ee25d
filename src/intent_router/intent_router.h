#pragma once
// Fixed rules that tell whether a question is conversational and whether it points back to the
// conversation, with four regular expressions (PCRE2: UTF, Unicode properties, caseless; "$" only at
// the very end of the text; "\b" a Unicode word boundary, "\s" Unicode white space).
//
//   auto router = intent_router::new_router();       // Result<IntentRouter>, compiled once
//   auto [conversational, decided] = intent_router::is_conversational(*router, "ok thanks");   // true, true
//   bool again = intent_router::is_follow_up(*router, "and the price?");                      // true
//
// The compiled expressions are shared read-only: the tests can run on any thread at once.
#include <memory>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace zembra::intent_router {

// The written patterns, as compiled: the two verbose ones hold white space, "#" comment lines and one
// piece per line.
std::string_view conversational_pattern();
std::string_view search_pattern();
std::string_view advice_pattern();
std::string_view follow_up_pattern();

// The four written patterns, in compilation order.
struct RouterPatterns {
  std::string_view conversational = conversational_pattern();
  std::string_view search = search_pattern();
  std::string_view advice = advice_pattern();
  std::string_view follow_up = follow_up_pattern();
};

class Regex;  // one compiled expression

struct IntentRouter {
  std::shared_ptr<const Regex> conversational_regex;
  std::shared_ptr<const Regex> search_regex;
  std::shared_ptr<const Regex> advice_regex;
  std::shared_ptr<const Regex> follow_up_regex;
};

// Compiles the four expressions in that order; the first compilation error ("conversational_regex: ...
// at offset N") otherwise.
Result<IntentRouter> new_router(const RouterPatterns& patterns = {});

// (conversational, decided), first match wins: the conversational expression -> (true, true); the search
// expression -> (false, true); the advice expression -> (true, true); none -> (false, false).
std::pair<bool, bool> is_conversational(const IntentRouter& router, std::string_view text);

// True for fewer than 4 words (white-space separated), else whether the follow-up expression matches.
bool is_follow_up(const IntentRouter& router, std::string_view text);

}  // namespace zembra::intent_router
