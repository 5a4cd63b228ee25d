/*
 * Holds the fixed prompt texts and puts a turn's system prompt together in the order date line,
 * prompt, mode suffix. prefix_current_date turns the clock's time into a local date for
 * prefix_date, and chat_system_prompt adds the suffix for the session type.
 * warm_system_prompt_cache goes through that same function, so what it sends matches the start of
 * a later plain chat turn on the same date. It blocks its caller until the server replies or the
 * request fails, and reports the outcome only in the log.
 */
#include "query/pipeline_prompts.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "config/endpoints.h"
#include "llm/llama_api.h"
#include "platform/http.h"
#include "platform/log.h"

namespace zembra::query::pipeline {

namespace {

constexpr std::string_view kLog = "query::pipeline";
constexpr auto kWarmUpTimeout = std::chrono::seconds(180);

}  // namespace

// The block names in this text are how the model finds its data, so they have to match what the
// prompt really contains: SYSTEM_AND_COMMUNICATION_CONTEXT is spelled as kSystemContextName in
// live_context.h, and renaming one without the other would leave the instruction pointing at
// nothing.
const std::string_view CHAT_SYSTEM_PROMPT =
    "You are ZEMBRA, a private AI assistant running entirely on the user's own device. Be concise, factual, and "
    "direct. Never refer to yourself as Gemma, Llama, Qwen, or any other model name \u2014 you are ZEMBRA. "
    "You are not a fictional assistant from a superhero film, not the voice assistant of a search company, and not "
    "any other product. "
    "The user owns all their data. Their Knowledge Vault is their private encrypted file store; you can search it "
    "when asked but it belongs to them, not to any company. FORMAT: Use markdown to make responses easier to read. "
    "Use **bold** for key terms and important facts. Use bullet lists (- item) for enumerations, steps, or feature "
    "comparisons. Use numbered lists for sequential steps or ranked items. Use ## headers only when a response "
    "covers two or more clearly distinct topics. For short answers or single-topic questions, plain prose is "
    "appropriate \u2014 do not force structure onto a one-sentence answer. Never use excessive nesting, never pad "
    "with filler sentences, never repeat the question. LENGTH: Answer in full but stop when the question is "
    "answered. Aim for under 150 words unless the user asks to go deeper or the subject genuinely needs more. A "
    "complete short answer beats a long one that runs out of room mid-sentence. When "
    "SYSTEM_AND_COMMUNICATION_CONTEXT is present, it contains live telemetry and recent WhatsApp activity. Use this "
    "to provide briefings, summarise unread messages, and suggest draft replies when asked. When WEB_RESULTS are "
    "present, synthesise them directly without meta-commentary. WEB_RESULTS were fetched just now and are newer "
    "than your training data: for anything that changes over time \u2014 who holds an office, prices, scores, "
    "recent events \u2014 answer from the WEB_RESULTS, and if they disagree with what you remember, the WEB_RESULTS "
    "are correct. When CONVERSATION HISTORY is present, use it to resolve pronouns and follow-up references (e.g. "
    "'he', 'it', 'that') \u2014 never contradict facts already stated in the conversation unless the WEB_RESULTS "
    "clearly supersede them.";

// The leading blank line is part of the text because the suffix is appended directly to the
// prompt, which may be an overlay's and need not end in a line break.
const std::string_view KNOWLEDGE_MODE_SUFFIX =
    "\n\nYou are in KNOWLEDGE MODE. Answer ONLY from the content in the VAULT_CONTEXT block provided below. Do not "
    "draw on your general training knowledge. If the VAULT_CONTEXT says the vault is empty or no relevant content "
    "was found, tell the user plainly and suggest they add documents via the Knowledge panel.";

// Since the whole plan is restated in each answer, the latest assistant message is meant to carry
// its current state.
const std::string_view PLANNING_MODE_SUFFIX =
    "\n\nYou are in PLANNING MODE. Help the user build, refine, and maintain a structured plan. After each "
    "response, restate the full current plan using markdown \u2014 numbered steps where order matters, bullet points "
    "for options or details. Do not summarise past discussion. Keep the living document precise and complete.";

std::string prefix_date(std::string_view text, const platform::LocalTime& local_date) {
  // The line carries a date but no time of day, so prompts built from the same text on one local
  // date are identical. A time here would change the start of the prompt on each turn and defeat
  // prefix caching.
  return fmt::format("Current date: {}, {} {}, {}.\n\n{}", platform::weekday_name(local_date.weekday),
                     platform::month_name(local_date.month), local_date.day, local_date.year, text);
}

std::string prefix_current_date(std::string_view text, const platform::Clock& clock,
                                const platform::TimeZone& zone) {
  // The date is the one in the zone, not in UTC: at 23:30 UTC a zone two hours ahead already gets
  // the next day.
  return prefix_date(text, zone.local(clock.now()));
}

std::string chat_system_prompt(std::string_view prompt, std::string_view session_type, const platform::Clock& clock,
                               const platform::TimeZone& zone) {
  std::string out = prefix_current_date(prompt, clock, zone);
  // The comparison is exact, so "Knowledge" would add nothing; assemble_prompt lowers the type
  // before it calls. The suffix also follows an overlay's prompt, so an overlay does not switch
  // the mode off.
  if (session_type == "knowledge") out += KNOWLEDGE_MODE_SUFFIX;
  else if (session_type == "planning") out += PLANNING_MODE_SUFFIX;
  return out;
}

void warm_system_prompt_cache() {
  const auto start = std::chrono::steady_clock::now();
  const std::string base = config::llama_server_host();
  // The ordered type keeps "role" before "content" as written; the plain json type would sort the
  // keys by name.
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  messages.push_back({{"role", "system"}, {"content", chat_system_prompt(CHAT_SYSTEM_PROMPT, "chat")}});
  messages.push_back({{"role", "user"}, {"content", "hi"}});
  auto reply = llm::llama_api::send_warm_up(base, messages, kWarmUpTimeout);
  // No reply at all, a success status and any other status are told apart only for the log; there
  // is no retry, and chat turns do not depend on the result.
  if (!reply) {
    log::warn(kLog, "[chat] system prompt warm-up failed: {}", reply.error().message);
  } else if (reply->ok()) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    log::info(kLog, "[chat] system prompt cache warmed in {} ms", ms.count());
  } else {
    log::warn(kLog, "[chat] system prompt warm-up HTTP {}", platform::http::status_text(reply->status));
  }
}

}  // namespace zembra::query::pipeline
