/*
 * Chooses the chat model's name: a stored setting wins, otherwise the hardware tier picks one of
 * two defaults. An unset reader, a failed read and an absent value all become "nothing stored" on
 * the way.
 */
#include "llm/active_model.h"

#include "llm/hardware_profile.h"

namespace zembra::llm {

std::optional<std::string> read_setting(const SettingsReader& reader, std::string_view key) {
  if (!reader) return std::nullopt;
  auto value = reader(key);
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace zembra::llm

namespace zembra::llm::model_manager {

bool low_tier() {
  // The first answer is kept, so changing the environment variable later has no effect in this
  // process.
  static const bool flag = watchdog::detect_hardware_profile().gpu_tier == watchdog::GpuTier::None;
  return flag;
}

std::string default_chat_model(const std::optional<std::string>& stored, bool is_low_tier) {
  if (stored) return *stored;
  return is_low_tier ? kLowTierDefaultModel : kDefaultModel;
}

std::string default_chat_model(const std::optional<std::string>& stored) {
  // With a stored name the tier is irrelevant, so hardware detection is not triggered.
  return default_chat_model(stored, stored ? false : low_tier());
}

std::string get_active_chat_model(const SettingsReader& settings) {
  return default_chat_model(read_setting(settings, "active_chat_model"));
}

std::string active_chat_model_for_app(const SettingsReader* settings) {
  if (settings == nullptr) return default_chat_model(std::nullopt);
  return get_active_chat_model(*settings);
}

}  // namespace zembra::llm::model_manager
