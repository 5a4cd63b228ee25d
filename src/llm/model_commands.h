#pragma once
// The UI's model commands (which chat model is active, the models the model server holds, choosing and
// deleting one) and context-window commands (what is stored, used and running; choosing a size).
// Errors are plain texts for the UI, without a code prefix: the HTTP client's or the database's own
// message, the JSON reader's message, "Ollama returned {}", "Not a window size: {}",
// "Window size {} is not offered.".
//
// A successful set_active_model / set_context_window starts one detached task (AppHandle::spawn) that
// runs AppHandle::ensure_llama_server; a failed one starts none.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "llm/app_handle.h"
#include "util/result.h"

namespace zembra::llm::model_manager {

// --- models -------------------------------------------------------------------------------------------

// {"active", "override", "tier_default"}: the model in use (the stored text, even empty, else the
// built-in default), the stored `active_chat_model` (null when absent; a failed read counts as absent)
// and the built-in default of this machine's tier. Never fails.
nlohmann::ordered_json get_active_model(const db::DbPool& pool);

// GiB to two decimals: bytes / 2^30, times 100, rounded half away from zero, divided by 100.
double size_gb(std::uint64_t bytes);

// One element of a /api/tags "models" array as {"name", "size_bytes", "size_gb", "modified_at"}: members
// that are missing or of another type give "" and 0 (a non-object element gives all empty values).
nlohmann::ordered_json local_model_entry(const nlohmann::json& element);

// GET {ollama_host}/api/tags within 5 s: every element mapped, in the server's order. A status outside
// 2xx, a body that is not an object or a "models" that is not an array give []; no reply gives the HTTP
// client's message, a body that is not JSON the JSON reader's message.
Result<nlohmann::ordered_json> list_local_models();

// Stores `model` unchanged as `active_chat_model` (the empty text removes the row), then starts the
// background llama-server check. The database's error text unchanged; then nothing is started.
Result<void> set_active_model(const AppHandle& app, const db::DbPool& pool, const std::string& model);

// DELETE {ollama_host}/api/delete with {"name": name} within 30 s. 2xx and 404 succeed; another status
// gives "Ollama returned <code> <reason>" ("<unknown status code>" for a code without a reason phrase);
// no reply gives the HTTP client's message.
Result<void> delete_local_model(const std::string& name);

// --- context window -----------------------------------------------------------------------------------

// Key/value-cache bytes per token of a model, by exact name: "qwen2.5:3b" 36864, "llama3.1:8b" 131072;
// nullopt for any other name.
std::optional<std::uint64_t> kv_bytes_per_token(std::string_view model);

// {"size", "kv_mb"}: kv_mb = size * bytes_per_token / 2^20 (remainder dropped), null without a value.
nlohmann::ordered_json context_options_to_json(std::uint32_t size, std::optional<std::uint64_t> bytes_per_token);

// One option per size, in order.
nlohmann::ordered_json collect_window_options(std::span<const std::uint32_t> sizes,
                                              std::optional<std::uint64_t> bytes_per_token);

// What the get_context_window reply is made of.
struct ContextWindowFacts {
  std::optional<std::string> setting;  // the stored `llama_ctx_size` text
  std::uint64_t ram_mb = 0;
  std::string model;                   // the active chat model
  std::optional<std::uint32_t> running;  // the running server's context size
};

// {"setting", "effective", "auto_value", "running", "ram_mb", "model", "choices"}.
nlohmann::ordered_json context_window_reply(const ContextWindowFacts& facts);

// Reads the setting, the memory, the active model and the running server's size (waiting while a
// launch is in progress) and builds the reply. Never fails.
nlohmann::ordered_json get_context_window(const AppHandle& app);

// Validates `value` (trimmed: "auto" or an offered size) before touching the database, stores it (or
// removes the row for "auto"), logs, starts the background llama-server check and gives the size that
// now applies.
Result<std::uint32_t> set_context_window(const AppHandle& app, const db::DbPool& pool, std::string_view value);

}  // namespace zembra::llm::model_manager
