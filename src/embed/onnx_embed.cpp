#include "embed/onnx_embed.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "embed/embeddings.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/runtime.h"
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

std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The one thread that runs every model load and embedding. ONNX Runtime builds per-thread state on the
// first run in a thread (milliseconds for each new thread), so the work stays on one long-lived thread.
// It is not the shared blocking pool: a stuck model load must not tie up the pool that file and network
// work of other subsystems share. It starts with the first job, through the program's background threads,
// and ends when the program's end begins: the job in hand runs to its end, jobs still queued are answered
// "the program is ending".
class EmbedWorker {
 public:
  // A job is called with true to run, or with false when it will never run.
  using Job = std::function<void(bool run)>;

  static EmbedWorker& instance() {
    static EmbedWorker* worker = new EmbedWorker();  // never destroyed: the thread may outlive statics
    return *worker;
  }

  // False when the job will never run (the end has begun).
  bool post(Job job) {
    std::unique_lock lock(mu_);
    if (ended_) return false;
    if (!started_) {
      started_ = true;
      lock.unlock();
      const bool spawned = platform::background().spawn("onnx worker", [this] { run(); });
      // Outside the lock: the hook runs at once when the end has already begun.
      if (spawned)
        platform::background().on_stop([this] {
          std::lock_guard stop_lock(mu_);
          stopping_ = true;
          cv_.notify_all();
        });
      lock.lock();
      if (!spawned) {
        ended_ = true;
        return false;
      }
      if (ended_) return false;
    }
    jobs_.push_back(std::move(job));
    queued_.store(jobs_.size(), std::memory_order_release);
    cv_.notify_one();  // no system call when the worker is spinning rather than waiting
    return true;
  }

 private:
  // After a job the worker looks for the next one for a short while before it sleeps: a caller that embeds
  // several texts one after another posts the next as soon as it has the last, and waking a sleeping
  // thread costs about as much again on a loaded or virtual machine (tens to hundreds of microseconds).
  static constexpr std::chrono::microseconds kSpin{250};

  void spin_for_next() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (jobs_.empty() && !stopping_) {
        lock.unlock();
        spin_for_next();
        lock.lock();
      }
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) break;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      lock.unlock();
      job(true);
      lock.lock();
    }
    ended_ = true;
    std::deque<Job> left;
    left.swap(jobs_);
    lock.unlock();
    for (Job& job : left) job(false);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::atomic<std::size_t> queued_{0};  // jobs_.size(), readable without the lock
  bool started_ = false;
  bool stopping_ = false;
  bool ended_ = false;
};

// A job for the embedding worker that hands `work`'s outcome to `deliver`: the value, or the text of an
// exception that escaped it, or "the program is ending" when it will never run.
template <class T>
EmbedWorker::Job job_for(std::function<T()> work, std::function<void(std::expected<T, std::string>)> deliver) {
  return [work = std::move(work), deliver = std::move(deliver)](bool run) {
    std::expected<T, std::string> outcome = std::unexpected(std::string("the program is ending"));
    if (run) {
      try {
        outcome = work();
      } catch (...) {
        outcome = std::unexpected(what_of(std::current_exception()));
      }
    }
    deliver(std::move(outcome));
  };
}

// Runs `work` on the embedding worker and resumes the awaiting task with its outcome (see job_for);
// nullopt when `limit` (if any) passed first.
// The work is never interrupted: after a time-out it runs to its end and its result is dropped.
// One hand-off each way: the worker posts the outcome straight to the task's executor, which resumes the
// task there (no channel, no second coroutine racing a timer; the timer, when there is a limit, is only
// armed and cancelled).
template <class T>
asio::awaitable<std::optional<std::expected<T, std::string>>> on_blocking_worker(std::function<T()> work,
                                                                                  std::optional<std::chrono::nanoseconds> limit) {
  using Outcome = std::optional<std::expected<T, std::string>>;
  auto initiate = [&work, limit](auto handler) {
    using Handler = decltype(handler);
    struct Wait {
      explicit Wait(Handler h) : handler(std::move(h)), executor(asio::get_associated_executor(handler)) {}
      std::atomic<bool> settled{false};  // the outcome or the time-out, whichever comes first
      Handler handler;
      asio::associated_executor_t<Handler> executor;
      std::optional<asio::steady_timer> timer;
    };
    auto wait = std::make_shared<Wait>(std::move(handler));
    // Runs on the task's executor; the first of outcome and time-out gets there.
    auto settle = [wait](Outcome outcome) {
      if (wait->settled.exchange(true)) return;
      asio::post(wait->executor, [wait, outcome = std::move(outcome)]() mutable {
        if (wait->timer) wait->timer->cancel();
        std::move(wait->handler)(std::move(outcome));
      });
    };
    // The timer is armed before the job is posted: whatever runs after the job sees it set up.
    if (limit) {
      wait->timer.emplace(wait->executor, *limit);
      wait->timer->async_wait([settle](asio::error_code ec) {
        if (!ec) settle(std::nullopt);
      });
    }
    auto job = job_for<T>(std::move(work), [settle](std::expected<T, std::string> outcome) { settle(std::move(outcome)); });
    if (!EmbedWorker::instance().post(job)) job(false);
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(initiate, asio::use_awaitable);
}

// The same for a plain thread, which waits for the worker itself: no task on the runtime, no timer of it.
template <class T>
std::optional<std::expected<T, std::string>> wait_on_worker(std::function<T()> work, std::chrono::nanoseconds limit) {
  using Outcome = std::expected<T, std::string>;
  struct Handover {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Outcome> outcome;
  };
  auto handover = std::make_shared<Handover>();
  auto job = job_for<T>(std::move(work), [handover](Outcome outcome) {
    {
      std::lock_guard lock(handover->mutex);
      handover->outcome = std::move(outcome);
    }
    handover->ready.notify_one();
  });
  if (!EmbedWorker::instance().post(job)) job(false);
  std::unique_lock lock(handover->mutex);
  if (!handover->ready.wait_for(lock, limit, [&] { return handover->outcome.has_value(); })) return std::nullopt;
  return std::move(handover->outcome);
}

// The request's work, and its outcome as the caller sees it.
std::function<Result<std::vector<float>>()> embed_work(std::string text) {
  return [dir = model_dir(), text = std::move(text)] { return embed_blocking(dir, text); };
}

Result<std::vector<float>> embed_result(std::optional<std::expected<Result<std::vector<float>>, std::string>> outcome) {
  if (!outcome) {
    zembra::log::warn(kLog, "[ONNX] embed timed out after {}s — model load or inference is stuck", kEmbedTimeoutSecs);
    return fail(fmt::format("ONNX embed timed out after {}s", kEmbedTimeoutSecs));
  }
  if (!*outcome) return fail(fmt::format("spawn_blocking error: {}", outcome->error()));
  return std::move(**outcome);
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

asio::awaitable<Result<std::vector<float>>> embed(std::string text) {
  if (!cpu_has_avx2()) co_return fail("ONNX unavailable: CPU lacks AVX2");
  const std::optional<std::chrono::nanoseconds> limit = options().embed_timeout;
  // A named local, not a temporary, goes into co_await (see startup_check).
  std::function<Result<std::vector<float>>()> work = embed_work(std::move(text));
  auto outcome = co_await on_blocking_worker<Result<std::vector<float>>>(std::move(work), limit);
  co_return embed_result(std::move(outcome));
}

Result<std::vector<float>> embed_and_wait(std::string text) {
  if (!cpu_has_avx2()) return fail("ONNX unavailable: CPU lacks AVX2");
  const std::chrono::nanoseconds limit = options().embed_timeout;
  return embed_result(wait_on_worker<Result<std::vector<float>>>(embed_work(std::move(text)), limit));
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

asio::awaitable<void> startup_check() {
  if (!cpu_has_avx2()) {
    zembra::log::warn(kLog,
                      "[ONNX] CPU lacks AVX2 — skipping local ONNX embeddings (using Ollama/llama-server fallback).");
    co_return;
  }
  // How the warm-up ends is not the check's concern. (Named locals, not temporaries, go into co_await:
  // g++ 12 mishandles temporaries with destructors inside a co_await expression.)
  std::function<bool()> work = [dir = model_dir()] {
    warm_up_model(dir);
    return true;
  };
  co_await on_blocking_worker<bool>(std::move(work), std::nullopt);
}

Result<std::string> embed_document(const std::string& text) {
  auto v = embed_and_wait(text);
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
