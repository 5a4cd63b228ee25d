/*
 * Builds the prompt segment that holds the machine's figures and recent WhatsApp chats.
 * wants_system_context is the test to make first; the coroutine then sends the backend request,
 * waits for the reply, and only afterwards reads memory and processor load and joins the texts. A
 * failed request or reading is replaced by a fixed sentence or a zero. The state kept between
 * calls is the last processor reading per file, guarded by a mutex.
 */
#include "query/live_context.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/backend.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/chat.h"
#include "util/utf8.h"

namespace zembra::query::pipeline {

namespace si = platform::sysinfo;

bool wants_system_context(std::string_view query) {
  const std::string lower = utf8::to_lower(query);
  for (std::string_view word : {"briefing", "status", "recent activity"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string whatsapp_text(const Result<platform::http::Response>& reply) {
  if (!reply) return std::string(kWhatsAppUnreachable);
  // Malformed JSON becomes a discarded value instead of an exception, so an HTML error page or an
  // object such as {"error":1} ends as no activity, just like an empty list.
  const nlohmann::json list = nlohmann::json::parse(reply->body, nullptr, false);
  if (!list.is_array() || list.empty()) return std::string(kNoWhatsAppActivity);
  const std::vector<std::string> chats = format_messaging_chat(records::recent_chats_from(list));
  std::string out;
  for (std::size_t i = 0; i < chats.size(); ++i) {
    if (i) out += "\n\n";
    out += chats[i];
  }
  return out;
}

std::string system_status_block(std::uint64_t total_bytes, std::uint64_t available_bytes, float cpu_percent) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  const std::uint64_t total = total_bytes / kGiB;
  const std::uint64_t available = available_bytes / kGiB;
  // Both figures are cut to whole GiB before subtracting: 15.6 GiB total and 7.9 available give 15
  // - 7 = 8. The comparison keeps the unsigned subtraction from wrapping round.
  const std::uint64_t used = total > available ? total - available : 0;
  return fmt::format("[SYSTEM STATUS]\nMemory: {}GB / {}GB used\nCPU Load: {:.1f}%\nSovereign Node: Operational", used,
                     total, cpu_percent);
}

std::string system_context_text(std::string_view status_block, std::string_view whatsapp) {
  return fmt::format(
      "{}\n\n[COMMUNICATION CONTEXT (WhatsApp)]\n{}\n\nInstruction: If there are unread messages, suggest a concise "
      "draft reply for the user to review.",
      status_block, whatsapp);
}

float sample_cpu_usage(const std::filesystem::path& proc_stat) {
  static std::mutex mu;
  static std::map<std::string, si::CpuTimes> previous;  // per file read (tests read their own)
  auto now = si::read_cpu_times(proc_stat);
  // Returning before the map is touched keeps the old reading, so the next good one covers the
  // whole gap.
  if (!now) return 0.0f;
  std::lock_guard lock(mu);
  auto [it, first] = previous.try_emplace(proc_stat.string(), si::CpuTimes{});
  // Copied before the overwrite below; a reference would compare the new reading with itself.
  const si::CpuTimes before = it->second;
  it->second = *now;
  // The first reading compares with zero counters: the load since the machine started.
  return si::cpu_usage_between(first ? si::CpuTimes{} : before, *now);
}

// The options are taken by value so that the coroutine frame owns them across the wait, after
// which the file paths are still needed.
asio::awaitable<context_builder::ContextSegment> system_and_communication_context(SystemContextOptions options) {
  platform::http::Request req;
  req.url = options.url.empty() ? config::backend_url("/api/whatsapp/recent") : options.url;
  req.headers = {{"x-zembra-local", options.local_secret}};
  req.timeout = options.limit;
  // The request waits on a thread of its own, not on the blocking pool.
  auto asking = platform::own_thread::run<Result<platform::http::Response>>(
      platform::shared_runtime().executor(),
      [req](const platform::http::CancelToken& cancel) { return platform::http::send(req, &cancel); });
  auto reply = co_await std::move(asking);
  const std::string whatsapp = whatsapp_text(reply);

  std::uint64_t total = 0, available = 0;
  if (auto mem = si::read_memory(options.meminfo)) {
    total = mem->total_bytes;
    available = mem->available_bytes;
  }
  const float cpu = sample_cpu_usage(options.proc_stat);
  co_return context_builder::ContextSegment{std::string(kSystemContextName),
                                            system_context_text(system_status_block(total, available, cpu), whatsapp),
                                            1};
}

}  // namespace zembra::query::pipeline
