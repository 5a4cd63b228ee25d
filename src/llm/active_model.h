#pragma once
// The active chat model: a stored `active_chat_model` setting, else a built-in default by hardware tier.
#include <optional>
#include <string>

#include "llm/settings.h"

namespace zembra::llm::model_manager {

inline constexpr const char* kLowTierDefaultModel = "qwen2.5:3b";
inline constexpr const char* kDefaultModel = "llama3.1:8b";

// True when the GPU tier is None. Computed once per process, on first use, from the hardware profile.
bool low_tier();

// The stored model when present (unchanged, even when empty); otherwise "qwen2.5:3b" on a low-tier machine,
// else "llama3.1:8b".
std::string default_chat_model(const std::optional<std::string>& stored, bool low_tier);
std::string default_chat_model(const std::optional<std::string>& stored);

// Reads `active_chat_model` (a failed read counts as no stored model) and applies default_chat_model.
std::string get_active_chat_model(const SettingsReader& settings);

// As get_active_chat_model, but while no settings store is registered yet (nullptr: early start-up) the
// built-in default. The application passes AppHandle::settings_reader().
std::string active_chat_model_for_app(const SettingsReader* settings);

}  // namespace zembra::llm::model_manager
