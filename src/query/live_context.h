#pragma once
// The system-and-communication context of a chat turn: for a question that asks for a briefing, a status
// or recent activity, the machine's memory and processor figures and the user's recent WhatsApp
// conversations (read from the backend service) become one prompt segment,
// "SYSTEM_AND_COMMUNICATION_CONTEXT" (kind 1). Nothing here fails: a backend that is down or slow gives
// "WhatsApp service unreachable." after at most 3 seconds, any unexpected body "No recent WhatsApp
// activity.".
//
//   if (pipeline::wants_system_context(query))
//     segments.push_back(co_await pipeline::system_and_communication_context({.local_secret = secret}));
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "context_builder/context_builder.h"
#include "platform/http.h"
#include "platform/sysinfo.h"
#include "util/result.h"

namespace zembra::query::pipeline {

inline constexpr std::string_view kSystemContextName = "SYSTEM_AND_COMMUNICATION_CONTEXT";
inline constexpr std::string_view kWhatsAppUnreachable = "WhatsApp service unreachable.";
inline constexpr std::string_view kNoWhatsAppActivity = "No recent WhatsApp activity.";
inline constexpr std::chrono::milliseconds kMessagingLimit{3'000};

// True when the fully lower-cased question contains "briefing", "status" or "recent activity".
bool wants_system_context(std::string_view query);

// The WhatsApp text of the backend's answer: unreachable on a transport failure (refused, time limit,
// cancelled); otherwise the body read as a JSON array whatever the status, each element rendered
// "Chat: {name} ({unread} unread)\n{conversation}" (values as JSON) and joined by "\n\n"; no activity for
// a body that is not an array or an empty one.
std::string whatsapp_text(const Result<platform::http::Response>& reply);

// "[SYSTEM STATUS]\nMemory: {used}GB / {total}GB used\nCPU Load: {cpu:.1}%\nSovereign Node: Operational",
// with total = whole GiB of the total memory and used = total minus the whole GiB available.
std::string system_status_block(std::uint64_t total_bytes, std::uint64_t available_bytes, float cpu_percent);

// The segment text: the status block, then the WhatsApp text, then the drafting instruction.
std::string system_context_text(std::string_view status_block, std::string_view whatsapp);

struct SystemContextOptions {
  // The local shared secret sent as "x-zembra-local" (the program's; never logged).
  std::string local_secret;
  // Empty: config::backend_url("/api/whatsapp/recent").
  std::string url;
  std::chrono::milliseconds limit = kMessagingLimit;
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path proc_stat = "/proc/stat";
};

// The machine's processor load over the time since the previous call of the process (since boot on the
// first call), from one reading of `proc_stat`; 0 when it cannot be read.
float sample_cpu_usage(const std::filesystem::path& proc_stat = "/proc/stat");

// The GET request and the segment. The request runs on the blocking pool under the limit.
asio::awaitable<context_builder::ContextSegment> system_and_communication_context(SystemContextOptions options);

}  // namespace zembra::query::pipeline
