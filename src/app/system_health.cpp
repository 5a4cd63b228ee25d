/*
 * Probes free disk space, the model server and the GPU tier, and sends one event and one log line
 * when any of them falls short. The probes are passed in as functions, so the check itself touches
 * no hardware or network directly. They run one after another on the calling thread, which the
 * HTTP request can hold up for seconds.
 */
#include "app/system_health.h"

#include "config/endpoints.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/sysinfo.h"
#include "records/record.h"

namespace zembra::main {

namespace si = platform::sysinfo;

HardwareCheckInputs default_hardware_check_inputs() {
  HardwareCheckInputs in;
  in.free_bytes = [] { return si::total_free_bytes(si::disks()); };
  in.url_answers = [](const std::string& url) {
    platform::http::Request req;
    req.url = url;
    // Bounded: a model server that never answers counts as not ready.
    req.timeout = std::chrono::seconds(5);
    req.connect_timeout = std::chrono::seconds(5);
    auto r = platform::http::send(req);
    // A failed send is tested first, as it has no status to read; a 404 also counts as not ready.
    return r && r->status >= 200 && r->status <= 299;
  };
  in.profile = [] { return llm::watchdog::detect_hardware_profile(); };
  in.model_server_base = [] { return config::ollama_host(); };
  return in;
}

void check_hardware_at_startup(platform::EventSink& events, const HardwareCheckInputs& inputs) {
  const std::uint64_t free_bytes = inputs.free_bytes();
  const bool disk_space_ok = free_bytes > kFreeSpaceMinimum;
  const bool model_ready = inputs.url_answers(inputs.model_server_base() + "/api/tags");
  const auto profile = inputs.profile();
  const bool tier_none = profile.gpu_tier == llm::watchdog::GpuTier::None;
  if (!tier_none && disk_space_ok && model_ready) return;
  // A missing model server alone does not make the machine under spec: with a GPU tier and enough
  // disk space, the warning still goes out, with under_spec false and bootstrap_model_ready false.
  const bool under_spec = tier_none || !disk_space_ok;
  const std::string tier(llm::watchdog::gpu_tier_name(profile.gpu_tier));
  // nlohmann::json keeps its members in byte order of the keys.
  nlohmann::json payload = {{"bootstrap_model_ready", model_ready}, {"disk_space_ok", disk_space_ok},
                            {"free_bytes", free_bytes},             {"gpu_tier", tier},
                            {"under_spec", under_spec},             {"vram_mb", profile.vram_mb}};
  events.emit_all("hardware-warning", payload);
  log::write(log::Level::Warn, "", "hardware-warning emitted at startup",
             {{"under_spec", under_spec},
              {"space_ok", disk_space_ok},
              {"model_ready", model_ready},
              {"gpu_tier", tier},
              {"vram_mb", profile.vram_mb}});
}

}  // namespace zembra::main
