/*
 * Turns UI requests about models and context size into reads and writes of the config table, calls
 * to the model server and JSON replies. Both setters follow one path: write the setting, return
 * the error if that fails, then spawn a task that runs the app's server check. The write has to
 * come first, because the task learns the new value only by re-reading what is stored. An absent
 * row stands for the automatic choice, so going back to the default deletes the row. Fact
 * gathering is kept apart from reply building: get_context_window collects, context_window_reply
 * shapes.
 */
#include "llm/model_commands.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "config/endpoints.h"
#include "config/store.h"
#include "llm/active_model.h"
#include "llm/context_size.h"
#include "llm/llama_server.h"
#include "llm/ollama_api.h"
#include "platform/http.h"
#include "platform/log.h"
#include "util/utf8.h"

namespace zembra::llm::model_manager {
namespace {

constexpr std::string_view kModule = "llm::model_manager";
// The DELETE in set_active_model spells this key out in its SQL text, so a rename has to change
// both places.
constexpr std::string_view kActiveModelKey = "active_chat_model";
constexpr std::string_view kCtxSizeKey = "llama_ctx_size";

// One statement: the line break and the thirteen blanks before ON CONFLICT are part of it.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP)\n"
    "             ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP";

constexpr auto kTagsTimeout = std::chrono::seconds(5);
constexpr auto kDeleteTimeout = std::chrono::seconds(30);

// Starts the llama-server check that re-reads the settings; nobody waits for it or sees its outcome.
void start_background_restart(const AppHandle& app) {
  // The lambda holds its own copy of the handle because the task can still be running after the
  // caller's reference has gone. With an empty callback the task does nothing.
  app.spawn([app] {
    if (app.ensure_llama_server) app.ensure_llama_server();
  });
}

std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t size_member(const nlohmann::json& object) {
  auto it = object.find("size");
  if (it == object.end()) return 0;
  // The JSON parser stores a whole number without a minus sign as unsigned, so ordinary byte
  // counts in a reply pass this test.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  return 0;  // negative integers, fractions and other types
}

}  // namespace

nlohmann::ordered_json get_active_model(const db::DbPool& pool) {
  auto read = config::read_config_value(pool, kActiveModelKey);
  // Folds two levels into one: the outer result tells whether the read worked, the inner optional
  // whether the row exists.
  const std::optional<std::string> stored = read ? *read : std::nullopt;
  nlohmann::ordered_json reply;
  reply["active"] = default_chat_model(stored);
  reply["override"] = stored ? nlohmann::ordered_json(*stored) : nlohmann::ordered_json(nullptr);
  reply["tier_default"] = default_chat_model(std::nullopt);
  return reply;
}

double size_gb(std::uint64_t bytes) {
  // For 1,500,000,000 bytes the quotient is about 1.397; times 100 and rounded it is 140, which
  // gives 1.4.
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  return std::round(gib * 100.0) / 100.0;
}

nlohmann::ordered_json local_model_entry(const nlohmann::json& element) {
  // Tested once here so that a malformed element still yields an entry with all four members, and
  // the list keeps the length the server sent.
  const bool object = element.is_object();
  const std::uint64_t bytes = object ? size_member(element) : 0;
  nlohmann::ordered_json entry;
  entry["name"] = object ? text_member(element, "name") : std::string();
  entry["size_bytes"] = bytes;
  entry["size_gb"] = size_gb(bytes);
  entry["modified_at"] = object ? text_member(element, "modified_at") : std::string();
  return entry;
}

Result<nlohmann::ordered_json> list_local_models() {
  auto reply = ollama_api::tags(config::ollama_host(), kTagsTimeout);
  if (!reply) return std::unexpected(reply.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Leaves before the body is looked at, so the text of an error page is not reported as a JSON
  // error.
  if (!reply->ok()) return out;
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(reply->body);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (!body.is_object()) return out;
  auto models = body.find("models");
  if (models == body.end() || !models->is_array()) return out;
  for (const auto& element : *models) out.push_back(local_model_entry(element));
  return out;
}

Result<void> set_active_model(const AppHandle& app, const db::DbPool& pool, const std::string& model) {
  // Once the row is gone, get_active_model reports a null override and the tier default again. The
  // upsert serves both a first choice and a later change, since a key conflict updates the
  // existing row.
  auto written = model.empty() ? pool.execute("DELETE FROM config WHERE key = 'active_chat_model'")
                               : pool.execute(kUpsertSetting, {kActiveModelKey, model});
  if (!written) return std::unexpected(written.error());
  start_background_restart(app);
  return {};
}

Result<void> delete_local_model(const std::string& name) {
  auto reply = ollama_api::remove(config::ollama_host(), name, kDeleteTimeout);
  if (!reply) return std::unexpected(reply.error());
  // A model that was already absent counts as deleted, so repeating the request succeeds too.
  if (ollama_api::is_gone(*reply)) return {};
  return fail("Ollama returned " + platform::http::status_text(reply->status));
}

std::optional<std::uint64_t> kv_bytes_per_token(std::string_view model) {
  if (model == "qwen2.5:3b") return 36864;
  if (model == "llama3.1:8b") return 131072;
  return std::nullopt;
}

nlohmann::ordered_json context_options_to_json(std::uint32_t size, std::optional<std::uint64_t> bytes_per_token) {
  nlohmann::ordered_json option;
  option["size"] = size;
  // The product is formed in 64 bits, since 32768 * 131072 already reaches 2^32. Example: 8192
  // tokens * 36864 bytes = 301,989,888, and divided by 1,048,576 that is 288.
  if (bytes_per_token)
    option["kv_mb"] = static_cast<std::uint64_t>(size) * *bytes_per_token / (1ull << 20);
  else
    option["kv_mb"] = nullptr;
  return option;
}

nlohmann::ordered_json collect_window_options(std::span<const std::uint32_t> sizes,
                                              std::optional<std::uint64_t> bytes_per_token) {
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  for (std::uint32_t size : sizes) options.push_back(context_options_to_json(size, bytes_per_token));
  return options;
}

nlohmann::ordered_json context_window_reply(const ContextWindowFacts& facts) {
  nlohmann::ordered_json reply;
  reply["setting"] = facts.setting ? *facts.setting : std::string("auto");
  // An absent setting is passed on as nullopt, not as the word "auto" shown to the UI. The view
  // points into facts.setting, which outlives the call. The result is what the stored setting asks
  // for; "running" can differ from it until a restart has finished.
  reply["effective"] =
      parse_ctx_size(facts.setting ? std::optional<std::string_view>(*facts.setting) : std::nullopt, facts.ram_mb);
  reply["auto_value"] = auto_ctx_size(facts.ram_mb);
  reply["running"] = facts.running ? nlohmann::ordered_json(*facts.running) : nlohmann::ordered_json(nullptr);
  reply["ram_mb"] = facts.ram_mb;
  reply["model"] = facts.model;
  reply["choices"] = collect_window_options(kOfferedCtxSizes, kv_bytes_per_token(facts.model));
  return reply;
}

nlohmann::ordered_json get_context_window(const AppHandle& app) {
  ContextWindowFacts facts;
  facts.setting = stored_ctx_setting(app);
  facts.ram_mb = total_ram_mb();
  facts.model = active_chat_model_for_app(app.settings_reader());
  facts.running = running_ctx_size();  // waits while a launch or restart holds the record
  return context_window_reply(facts);
}

Result<std::uint32_t> set_context_window(const AppHandle& app, const db::DbPool& pool, std::string_view value) {
  const std::string_view trimmed = utf8::trim(value);
  Result<int> written;
  if (trimmed == "auto") {
    // "auto" is stored as the absence of a row, which context_window_reply turns back into the
    // word "auto".
    written = pool.execute("DELETE FROM config WHERE key = ?1", {kCtxSizeKey});
  } else {
    const auto number = parse_ctx_number(trimmed);
    if (!number) return fail(fmt::format("Not a window size: {}", trimmed));
    // Only an exact member of the offered list passes; a number between two offered sizes is
    // refused, not rounded.
    if (std::ranges::find(kOfferedCtxSizes, *number) == kOfferedCtxSizes.end())
      return fail(fmt::format("Window size {} is not offered.", *number));
    // Stores the parsed number in plain decimal form instead of the text received.
    written = pool.execute(kUpsertSetting, {kCtxSizeKey, std::to_string(*number)});
  }
  if (!written) return std::unexpected(written.error());

  // Uses the same parser as the "effective" member of context_window_reply, so a numeric setting
  // gives the same size in both replies.
  const std::uint32_t size = parse_ctx_size(trimmed, total_ram_mb());
  log::info(kModule, "[settings] context window set to {} (llama-server ctx {})", trimmed, size);
  start_background_restart(app);
  return size;
}

}  // namespace zembra::llm::model_manager
