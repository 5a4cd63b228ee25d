#pragma once
// The planning agent: a PLANNING task's goal is broken into numbered steps by the local model, each step
// is executed and verified by the model (re-executed once when the verdict is negative), and the results
// are synthesised into one answer. Every model call is one non-streamed request to the llama-server at
// LLAMA_SERVER_HOST.
//
//   auto op = agent::run_plan(ctx, task, cancel);   // a named local, then co_await std::move(op)
//   // success: the final answer, or the pause text when the next step reaches the task's max_steps
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context.h"
#include "config/endpoints.h"
#include "util/result.h"

namespace zembra::agent {

// The model servers of the agent's tasks: OLLAMA_HOST / LLAMA_SERVER_HOST with their defaults
// ("http://127.0.0.1:11434", "http://localhost:8080"); a variable set to "" is used as it is.
inline std::string ollama_host_or_default() { return config::ollama_host(); }
inline std::string llama_server_host_or_default() { return config::llama_server_host(); }

// One line of a plan: "1. Do x" / "12) x" / "3:x" give the text after the number and the run of ".", ")"
// and ":"; "Step 2: x" (any letter case) gives the rest lower-cased; a text of 3 bytes or fewer, and any
// other line, gives nothing.
std::optional<std::string> parse_numbered_step(std::string_view line);

// The steps of a plan answer: its lines (split at "\n", a "\r" before it dropped) that are steps, in order.
std::vector<std::string> collect_plan_steps(std::string_view plan);

struct ChatMessage {
  std::string role;  // "system" or "user"
  std::string content;
};

inline constexpr std::chrono::seconds kChatCompletionTimeout{120};

// POST {LLAMA_SERVER_HOST}/v1/chat/completions with exactly {"messages", "stream": false, "temperature"}
// (120 s, a new client per call): choices[0].message.content, trimmed. Errors: "LLM_UNREACHABLE: {}",
// "LLM_ERROR {status and reason}: {body}", "LLM_PARSE: {}", "LLM_EMPTY: no content in response".
// Blocking; `cancel` ends it early.
Result<std::string> chat_completion(const std::vector<ChatMessage>& messages, float temperature,
                                    const platform::http::CancelToken* cancel = nullptr,
                                    std::chrono::milliseconds timeout = kChatCompletionTimeout);

// The fixed system prompts of the model calls.
inline constexpr std::string_view kPlanPrompt =
    "You are a precise autonomous agent. Break the given goal into a numbered list of concrete, actionable "
    "steps. Output ONLY the numbered list — no preamble, no explanation. Maximum 8 steps.";
inline constexpr std::string_view kVerifyPrompt =
    "You are a verification agent. You will be given a task step and the result produced by an execution "
    "agent. Determine if the result is correct, relevant, and non-hallucinatory.\nReply with EXACTLY one of:\n"
    "VERIFIED: <brief reason>\nRETRY: <what is wrong>\nNo other output.";
inline constexpr std::string_view kSynthesisPrompt =
    "Synthesise the results of all executed steps into a clear, concise final answer for the original goal. "
    "Be direct and factual.";

// The run of a PLANNING task (goal = the task's payload, trimmed). Writes progress records and sends
// task-planning, task-progress, agent-paused and task-completed; sets the row PAUSED itself at the step
// limit. Failures: "PLANNING: empty goal payload", the plan call's error, "PLANNING: LLM produced no steps
// for goal: {}". Nothing is written or sent once `cancel` is set.
asio::awaitable<TaskOutcome> run_plan(const TaskQueueContext& ctx, const ClaimedTask& task,
                                      std::shared_ptr<platform::http::CancelToken> cancel);

}  // namespace zembra::agent
