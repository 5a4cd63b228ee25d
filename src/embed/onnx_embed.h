#pragma once
// The embedding service: the application's one door to the sentence embedder (embeddings.h).
//
// It keeps one process-wide Embedder (`EMBEDDER`), loads it on first use or ahead of time at start-up,
// runs every embedding on a blocking worker so callers never block an async thread, bounds each request
// by a 15-second wait, and refuses to run on processors without AVX2. All local embeddings of the process
// are serialised through the slot.
#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace zembra::onnx_embed {

inline constexpr int kEmbedTimeoutSecs = 15;
// Configuration key of the model hub's base URL (scheme and host), default "https://huggingface.co".
inline constexpr const char* kModelHubUrlKey = "model_hub_url";

// Reads one configuration value: nullopt when unset; an error counts as unset.
using SettingsReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;

// The service's seams. The application installs the settings reader at setup; tests also replace the
// processor test and shorten the wait (the texts still name the 15 seconds of production).
struct Options {
  SettingsReader settings;                       // empty: every setting at its default
  std::function<bool()> cpu_has_avx2;            // empty: the processor, detected once per process
  std::chrono::milliseconds embed_timeout{std::chrono::seconds(kEmbedTimeoutSecs)};
};
void configure(Options options);

// True when the processor supports AVX2 (detected once per process, or the installed seam).
bool cpu_has_avx2();

// The model folder: ZEMBRA_MODEL_DIR when set and valid UTF-8, else <home>/.zembra/models.
std::filesystem::path model_dir();

// The 384-float embedding of a text, or the error text the UI sees:
// "ONNX unavailable: CPU lacks AVX2", "ONNX embed timed out after 15s", "spawn_blocking error: {}",
// "ONNX model lock poisoned", "ONNX model load: {}", "ONNX embed: {}".
// The work runs on a blocking worker of its own; the awaiting task waits at most 15 seconds for it.
[[nodiscard]] asio::awaitable<Result<std::vector<float>>> embed(std::string text);

// The same from a plain thread or a blocking worker (never an IO thread of the runtime): the thread itself
// waits for the worker, at most 15 seconds, with no task on the runtime in between (two thread hand-offs
// fewer than co_spawn(embed(t)).get(), and no timer of the runtime).
Result<std::vector<float>> embed_and_wait(std::string text);

// The same work on the calling thread (a blocking worker): loads the slot from `dir` when it is empty.
Result<std::vector<float>> embed_blocking(const std::filesystem::path& dir, std::string_view text);

// Loads the slot from `dir` when it is empty; logs the outcome; never fails. Blocking.
void warm_up_model(const std::filesystem::path& dir);

// The start-up check: skips everything (with a warning) without AVX2, else warms the model up on a
// blocking worker and waits for it. Spawned once by setup: platform::shared_runtime().spawn(startup_check).
[[nodiscard]] asio::awaitable<void> startup_check();

// The `embed_document` command (a plain, blocking body): the text's embedding as the JSON text of an
// array of 384 numbers (each the shortest decimal of its 32-bit float), or the service's error text
// unchanged.
Result<std::string> embed_document(const std::string& text);

namespace detail {
// Empties the slot (after any running load or embedding finishes) and clears a poisoned lock. Tests only.
void reset_for_tests();
}  // namespace detail

}  // namespace zembra::onnx_embed
