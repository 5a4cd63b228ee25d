/*
 * Sorts a chat message by regular expressions alone, without a model or a database. new_router
 * compiles four patterns into a router, and the two query functions then only read it.
 * is_conversational tries the patterns in a fixed order and the first match decides, so the order
 * is part of the behaviour. is_follow_up is a separate question, answered from the word count
 * first and a pattern second.
 */
#include "intent_router/intent_router.h"

// Must come before the include: it makes the generic pcre2 names stand for the functions that work
// on 8-bit strings.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "pipeline/pipeline.h"

namespace zembra::intent_router {

namespace {

// Compiled in extended mode, where line breaks, plain spaces and # comments are ignored, so a
// space to be matched has to be written as \s. The first two groups are anchored to the whole
// text: "ok, thanks!" matches, but "thanks, find my report" does not and goes on to the search
// pattern. The later groups match anywhere in the text.
constexpr std::string_view kConversational = R"(
# Greetings (the whole text)
^\s*(hello|hi|hey|howdy|greetings|
good\s+(morning|afternoon|evening|night)|
sup|what'?s\s+up)[!,.\s]*$
|
# Short acknowledgements (the whole text)
^\s*((ok|okay|thanks|thank\s+you|cheers|great|perfect|cool)[!,.\s]+)?
(ok|okay|thanks|thank\s+you|sure|got\s+it|understood|alright|
great|perfect|cool|cheers|noted|sounds\s+good|
i\s+see|i\s+understand|makes\s+sense|you'?re\s+right|
that('?s|\s+is|\s+was)\s+(right|correct|true|helpful|clear|good|great|
interesting|fair\s+enough))[!,.\s]*$
|
# Questions about the assistant
\b(who\s+are\s+you|what\s+are\s+you|
are\s+you\s+an?\s+(ai|bot|assistant|human|person)|
what\s+can\s+you\s+do|what('?s|\s+is)\s+your\s+name|
do\s+you\s+have\s+feelings|are\s+you\s+sentient|are\s+you\s+conscious)\b
|
# Explicit creative requests
\b(tell\s+me\s+a\s+joke|
write\s+(me\s+)?(a\s+)?(poem|story|song|haiku|limerick|essay)|
make\s+up\s+a\s+(story|joke)|compose\s+a\s+(poem|song)|
give\s+me\s+a\s+joke)\b
|
# Explanatory how-questions
\bhow\s+(does|do|did|would|could|should|can|will|to)\b
|
# Causal why-questions
\bwhy\s+(is|are|does|do|would|should|did|can|
can'?t|won'?t|doesn'?t|don'?t|isn'?t|aren'?t|was|were)\b
|
# Explanation requests
\b(explain|clarify|elaborate)\b
|
# Not understanding
\bi\s+(don'?t|do\s+not)\s+understand\b
|
# Confusion
\bi'?m\s+(confused|not\s+sure\s+(what|how|why|if))\b
|
# Meaning
\bwhat\s+do\s+you\s+mean\b
|
# Example requests
\b(can\s+you\s+(give|show)\s+(me\s+)?(an?\s+)?(example|illustration|demo)|
give\s+me\s+an?\s+example)\b
|
# Reworking the previous answer
\b(rephrase|reword|simplify|shorten)\b
|
# Reworking the previous answer: summarising or translating it
\b(summari[sz]e|translate)\s+(that|this|it)\b
)";

// Compiled without extended mode, so the spaces in "show me" are real. The word boundaries demand
// whole words: "cost" matches and "costs" does not.
constexpr std::string_view kSearch =
    R"((?i)\b(where|find|search|show me|locate|retrieve|what did|what was|what were|what happened|when did|when was|who said|who were|who was|about|discussed|mentioned|noted|recorded|today|current|latest|recent|live|price|rate|cost|stock|weather|news|forecast|who is|what is|what are|how much|how many|tell me about|tell me what|summarise|summarize my)\b)";

constexpr std::string_view kAdvice = R"(
# Opinion and preference
\b(what\s+do\s+you\s+think\s+(about|of)?|do\s+you\s+like|
what('?s|\s+is)\s+your\s+(favourite|favorite|opinion\s+on|
take\s+on|view\s+on))\b
|
# Advice and recommendation
\b(what\s+should\s+(i|we)\s+(do|use|choose|pick|go\s+with|try)|
what\s+would\s+you\s+(suggest|recommend|do\s+in\s+my\s+place)|
which\s+would\s+you\s+(choose|recommend|prefer|suggest)|
which\s+(is|would\s+be)\s+(better|best|recommended))\b
|
# Comparison
\b(difference\s+between|
pros?\s+and\s+cons?|
advantages?\s+(and|vs\.?)\s+disadvantages?|
compare\s+the\s+two|
better\s+or\s+worse)\b
|
# Continuation
\b(tell\s+me\s+more|keep\s+going|and\s+then\s+what|
what\s+came\s+next|go\s+on\s+please)\b
|
# Correctness
\b(is\s+(this|that|it)\s+(right|correct|accurate|wrong|incorrect))\b
)";

// The reference words count anywhere, but "and", "or", "but", "so" and "then" count only at the
// start of the text, so "bread and butter recipes" is not caught by its "and".
constexpr std::string_view kFollowUp =
    R"((?i)\b(it|its|that|this|these|those|them|they|their|he|him|his|she|her|there|the same|same one|that one|this one|the (first|second|last|latest|previous|other) one|another|the other|also|what about|how about|what else|compared (to|with)|tell me more|go on|continue|expand|elaborate)\b|^\s*(and|or|but|so|then)\b)";

// UCP makes \b and \s follow Unicode properties. MATCH_INVALID_UTF lets a text with broken bytes
// still be searched around them; otherwise pcre2_match would return an error, which Regex::matches
// reports as no match.
constexpr uint32_t kOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;

}  // namespace

// Sole owner of one compiled pattern. Copying is disabled because two owners would free the same
// code twice.
class Regex {
 public:
  explicit Regex(pcre2_code* code) : code_(code) {}
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Match data is created per call, so the compiled pattern is only read and can serve several
  // threads at once. Negative results cover both "no match" and errors such as a match limit, so a
  // failed match counts as no match.
  bool matches(std::string_view text) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) return false;
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }

 private:
  pcre2_code* code_;
};

namespace {

// On failure the error names the pattern and the byte offset, as in "search_regex: missing closing
// parenthesis at offset 12".
Result<std::shared_ptr<const Regex>> compile(std::string_view name, std::string_view pattern, bool verbose) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   kOptions | (verbose ? PCRE2_EXTENDED : 0), &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return fail(fmt::format("{}: {} at offset {}", name, reinterpret_cast<const char*>(message), offset));
  }
  return std::make_shared<const Regex>(code);
}

}  // namespace

std::string_view conversational_pattern() { return kConversational; }
std::string_view search_pattern() { return kSearch; }
std::string_view advice_pattern() { return kAdvice; }
std::string_view follow_up_pattern() { return kFollowUp; }

// The fields are filled only after all four patterns compile, and the first failure is returned.
// The query functions dereference every field unchecked, so they need a router built here.
// Replacement patterns keep the mode of their slot: conversational and advice ignore plain spaces,
// search and follow_up do not.
Result<IntentRouter> new_router(const RouterPatterns& patterns) {
  IntentRouter router;
  auto conversational = compile("conversational_regex", patterns.conversational, true);
  if (!conversational) return std::unexpected(conversational.error());
  auto search = compile("search_regex", patterns.search, false);
  if (!search) return std::unexpected(search.error());
  auto advice = compile("advice_regex", patterns.advice, true);
  if (!advice) return std::unexpected(advice.error());
  auto follow_up = compile("follow_up_regex", patterns.follow_up, false);
  if (!follow_up) return std::unexpected(follow_up.error());
  router.conversational_regex = std::move(*conversational);
  router.search_regex = std::move(*search);
  router.advice_regex = std::move(*advice);
  router.follow_up_regex = std::move(*follow_up);
  return router;
}

// The first value says whether the text is conversational, the second whether any pattern decided;
// {false, false} means undecided. "how does the current price move?" is conversational, because
// "how does" is tried before the search words.
std::pair<bool, bool> is_conversational(const IntentRouter& router, std::string_view text) {
  if (router.conversational_regex->matches(text)) return {true, true};
  if (router.search_regex->matches(text)) return {false, true};
  // Reached only without a search word: "what's the difference between TCP and UDP?" is
  // conversational here, while "what is the difference between TCP and UDP?" has already matched
  // "what is" as a search.
  if (router.advice_regex->matches(text)) return {true, true};
  return {false, false};
}

bool is_follow_up(const IntentRouter& router, std::string_view text) {
  // Short texts, the empty one included, count as follow-ups without consulting the pattern:
  // "weather in Singapore" does, while "weather in Singapore today" has four words and is left to
  // the pattern, which finds nothing.
  if (query::pipeline::split_words(text).size() < 4) return true;
  return router.follow_up_regex->matches(text);
}

}  // namespace zembra::intent_router
