#pragma once
// The readiness report: whether this machine and the local model runtime can answer chat questions
// (free disk space, memory, AVX2, the bootstrap model listed by the model server with llama-server
// answering, and the hardware profile). It only measures: it changes nothing and never fails.
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace zembra::system_commands {

inline constexpr std::uint64_t kReadyFreeBytes = 5ull << 30;   // strictly more is enough
inline constexpr std::uint64_t kReadyMemoryBytes = 1ull << 33;  // at least
inline constexpr const char* kDefaultBootstrapModel = "qwen2.5:3b";

// The machine measurements; the defaults read the system afresh on every call.
struct ReadinessProbes {
  std::function<std::uint64_t()> free_bytes;          // summed over every listed disk
  std::function<std::uint64_t()> total_memory_bytes;  // 0 when unknown
  std::function<bool()> avx2;
};
ReadinessProbes default_readiness_probes();

// ZEMBRA_MODEL exactly as set (even empty); unset or not valid UTF-8: "qwen2.5:3b".
std::string bootstrap_model();

// {"disk_space_ok", "free_bytes", "ram_ok", "ram_gb", "avx2_ok", "bootstrap_model_ready", "vram_mb",
// "gpu_tier"}. The bootstrap model is ready when GET {ollama_host}/api/tags (5 s) lists exactly its name
// and GET {llama_server_url}/health (3 s, asked in every case) answers 2xx. gpu_tier is the profile's
// tier name in lower case.
nlohmann::ordered_json check_system_readiness(const ReadinessProbes& probes = default_readiness_probes());

}  // namespace zembra::system_commands
