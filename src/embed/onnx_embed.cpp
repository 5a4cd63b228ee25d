#include "embed/onnx_embed.h"

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "embed/embeddings.h"
#include "platform/log.h"
#include "records/json_writer.h"

namespace zembra::onnx_embed {
namespace {

namespace emb = vault_engine::embeddings;
constexpr const char* kLog = "onnx_embed";

// `EMBEDDER`: the process-wide slot. Locked for a whole load and a whole embedding. An exception escaping
// while it is held poisons it for good, as a panic would.
struct Slot {
  std::mutex mutex;
  std::shared_ptr<emb::Embedder> embedder;  // empty until the first successful load; never emptied
  bool poisoned = false;
};
Slot& EMBEDDER() {
  static Slot slot;
  return slot;
}

std::mutex g_options_mutex;
Options& options_locked() {
  static Options o;
  return o;
}
Options options() {
  std::lock_guard lock(g_options_mutex);
  return options_locked();
}

emb::ModelSource model_source() {
  emb::ModelSource src;
  if (auto reader = options().settings) {
    auto v = reader(kModelHubUrlKey);
    if (v && *v && !(*v)->empty()) src.hub_url = **v;
  }
  return src;
}

// Runs `work` on a blocking worker thread of its own (one worker per call). The worker is never
// interrupted; whoever waits may give up on it.
void run_on_blocking_worker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void configure(Options o) {
  std::lock_guard lock(g_options_mutex);
  options_locked() = std::move(o);
}

bool cpu_has_avx2() {
  if (auto seam = options().cpu_has_avx2) return seam();
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

std::filesystem::path model_dir() { return emb::default_model_dir(); }

Result<std::vector<float>> embed_blocking(const std::filesystem::path& dir, std::string_view text) {
  Slot& slot = EMBEDDER();
  std::unique_lock lock(slot.mutex);
  if (slot.poisoned) return fail("ONNX model lock poisoned");
  try {
    if (!slot.embedder) {
      auto loaded = emb::load_embedder(dir, model_source());
      if (!loaded) return fail(fmt::format("ONNX model load: {}", loaded.error().message));
      slot.embedder = std::move(*loaded);
    }
    auto v = emb::embed(*slot.embedder, text);
    if (!v) return fail(fmt::format("ONNX embed: {}", v.error().message));
    return std::move(*v);
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

Result<std::vector<float>> embed(std::string_view text) {
  if (!cpu_has_avx2()) return fail("ONNX unavailable: CPU lacks AVX2");
  const Options opts = options();
  auto done = std::make_shared<std::promise<Result<std::vector<float>>>>();
  auto result = done->get_future();
  run_on_blocking_worker([dir = model_dir(), text = std::string(text), done] {
    try {
      done->set_value(embed_blocking(dir, text));
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if (result.wait_for(opts.embed_timeout) != std::future_status::ready) {
    zembra::log::warn(kLog, "[ONNX] embed timed out after {}s — model load or inference is stuck", kEmbedTimeoutSecs);
    return fail(fmt::format("ONNX embed timed out after {}s", kEmbedTimeoutSecs));
  }
  try {
    return result.get();
  } catch (...) {
    return fail(fmt::format("spawn_blocking error: {}", what_of(std::current_exception())));
  }
}

void warm_up_model(const std::filesystem::path& dir) {
  Slot& slot = EMBEDDER();
  std::unique_lock lock(slot.mutex);
  if (slot.poisoned || slot.embedder) return;
  try {
    auto loaded = emb::load_embedder(dir, model_source());
    if (!loaded) {
      zembra::log::warn(kLog, "[ONNX] Embedding model warmup failed (will retry on demand): {}", loaded.error().message);
      return;
    }
    slot.embedder = std::move(*loaded);
    zembra::log::info(kLog, "[ONNX] Embedding model loaded — ready for local inference.");
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

void startup_check() {
  if (!cpu_has_avx2()) {
    zembra::log::warn(kLog,
                      "[ONNX] CPU lacks AVX2 — skipping local ONNX embeddings (using Ollama/llama-server fallback).");
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  run_on_blocking_worker([dir = model_dir(), done] {
    try {
      warm_up_model(dir);
    } catch (...) {
      // how the warm-up ended is not the check's concern
    }
    done->set_value();
  });
  finished.wait();
}

Result<std::string> embed_document(const std::string& text) {
  auto v = embed(text);
  if (!v) return std::unexpected(v.error());
  std::string out;
  records::JsonWriter w(out);
  w.begin_array();
  for (float x : *v) w.f32(x);
  w.end_array();
  return out;
}

namespace detail {
// Empties the slot (after any running load or embedding) and clears poisoning. Tests only.
void reset_for_tests() {
  Slot& slot = EMBEDDER();
  std::lock_guard lock(slot.mutex);
  slot.embedder.reset();
  slot.poisoned = false;
}
}  // namespace detail

}  // namespace zembra::onnx_embed
