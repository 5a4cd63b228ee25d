/*
 * Builds the readiness report as JSON. The memory, disk and AVX2 readings come through replaceable
 * probes, while the model list, the server's health and the hardware profile are asked for
 * directly on each call. Fixed thresholds turn the sizes into yes or no fields, and a failed
 * memory reading or model query becomes zero or false.
 */
#include "system_commands/readiness.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "config/endpoints.h"
#include "embed/onnx_embed.h"
#include "llm/hardware_profile.h"
#include "llm/llama_api.h"
#include "llm/ollama_api.h"
#include "platform/sysinfo.h"
#include "util/utf8.h"

namespace zembra::system_commands {
namespace {

constexpr auto kTagsTimeout = std::chrono::seconds(5);
constexpr auto kHealthTimeout = std::chrono::seconds(3);

// Whether the model server lists exactly `model` (no tag matching).
bool model_listed(const std::string& model) {
  // A failed request, an unsuccessful status and an unreadable body all count as not listed.
  auto reply = llm::ollama_api::tags(config::ollama_host(), kTagsTimeout);
  if (!reply || !reply->ok()) return false;
  auto models = llm::ollama_api::parse_models(reply->body);
  if (!models) return false;
  return std::ranges::any_of(*models, [&](const llm::ollama_api::ModelEntry& m) { return m.name == model; });
}

}  // namespace

ReadinessProbes default_readiness_probes() {
  ReadinessProbes p;
  p.free_bytes = [] { return platform::sysinfo::total_free_bytes(platform::sysinfo::disks()); };
  p.total_memory_bytes = []() -> std::uint64_t {
    auto memory = platform::sysinfo::read_memory();
    return memory ? memory->total_bytes : 0;
  };
  p.avx2 = [] { return onnx_embed::cpu_has_avx2(); };
  return p;
}

std::string bootstrap_model() {
  const char* v = std::getenv("ZEMBRA_MODEL");
  if (v == nullptr || !utf8::is_valid(v)) return kDefaultBootstrapModel;
  return v;
}

nlohmann::ordered_json check_system_readiness(const ReadinessProbes& probes) {
  const std::uint64_t free_bytes = probes.free_bytes();
  const std::uint64_t memory = probes.total_memory_bytes();
  const bool avx2 = probes.avx2();
  const std::string model = bootstrap_model();
  // The two servers are asked one after the other, so their timeouts of 5 s and 3 s can add up.
  const bool listed = model_listed(model);
  const bool healthy = llm::llama_api::is_healthy(config::llama_server_url(), kHealthTimeout);
  const auto profile = llm::watchdog::detect_hardware_profile();
  std::string tier(llm::watchdog::gpu_tier_name(profile.gpu_tier));
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : tier) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  nlohmann::ordered_json reply;
  reply["disk_space_ok"] = free_bytes > kReadyFreeBytes;
  reply["free_bytes"] = free_bytes;
  reply["ram_ok"] = memory >= kReadyMemoryBytes;
  // The shift rounds down: 7.7 GiB shows as 7, while exactly 8 GiB, or 2^33 bytes, shows as 8 and
  // passes ram_ok.
  reply["ram_gb"] = memory >> 30;
  reply["avx2_ok"] = avx2;
  reply["bootstrap_model_ready"] = listed && healthy;
  reply["vram_mb"] = profile.vram_mb;
  reply["gpu_tier"] = tier;
  return reply;
}

}  // namespace zembra::system_commands
