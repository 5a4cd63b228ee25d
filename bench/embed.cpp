// Sentence embeddings: tokenisation alone, one 128-token embedding, and batches of 128-token inputs in one
// run, with the tiny generated model (build/test-fixtures/embed) on the real ONNX Runtime.
// Items per second = embeddings (or tokenisations) per second. The last line compares the service called
// from a task with the direct call in interleaved rounds (see interleaved_service_ratio): the figure that
// holds the service to at most 1.25 x the direct call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>

#include "embed/embeddings.h"
#include "embed/onnx_embed.h"
#include "embed/ort.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "ratio.h"

namespace emb = zembra::vault_engine::embeddings;
namespace ort = zembra::ort;

namespace {

std::filesystem::path fixture_dir() { return zembra::platform::paths::exe_dir() / "test-fixtures/embed"; }

void point_at_runtime() {
  ::setenv("ORT_DYLIB_PATH", (zembra::platform::paths::exe_dir() / "libonnxruntime.so.1").c_str(), 1);
  ::setenv("ZEMBRA_MODEL_DIR", fixture_dir().c_str(), 1);
}

std::shared_ptr<emb::Embedder> embedder() {
  static std::shared_ptr<emb::Embedder> e = [] {
    point_at_runtime();
    auto r = emb::load_embedder(fixture_dir());
    if (!r) {
      std::fprintf(stderr, "cannot load the test model: %s (%s)\n", r.error().message.c_str(), r.error().cause.c_str());
      std::exit(1);
    }
    return *r;
  }();
  return e;
}

// A text of ordinary words that encodes to well over 128 ids (cut to 128 by the embedder).
const std::string& long_text() {
  static const std::string t = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "Remind me to call my Mother tomorrow about the unbelievably warm weather. ";
    return s;
  }();
  return t;
}

void BM_Tokenize(benchmark::State& state) {
  const auto& tk = embedder()->tokenizer();
  std::size_t ids = 0;
  for (auto _ : state) {
    auto enc = tk.encode(long_text());
    ids = enc->ids.size();
    benchmark::DoNotOptimize(enc);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(BM_Tokenize);

void BM_EmbedSingle128(benchmark::State& state) {
  auto e = embedder();
  auto enc = e->tokenizer().encode(long_text());
  std::span<const std::int64_t> ids(enc->ids.data(), 128), mask(enc->attention_mask.data(), 128);
  for (auto _ : state) benchmark::DoNotOptimize(emb::embed_ids(*e, ids, mask));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedSingle128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Text to vector: tokenise, cut, run, pool, normalise.
void BM_EmbedText128(benchmark::State& state) {
  auto e = embedder();
  for (auto _ : state) benchmark::DoNotOptimize(emb::embed(*e, long_text()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbedText128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Through the service from a plain thread, as the embed_document command calls it: its one worker thread
// and the process-wide slot.
void BM_ServiceEmbed128(benchmark::State& state) {
  point_at_runtime();
  zembra::onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  if (!zembra::onnx_embed::embed_and_wait("warm")) {
    state.SkipWithError("service cannot load the model");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(zembra::onnx_embed::embed_and_wait(long_text()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceEmbed128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A plain thread going through a task on the runtime instead: two more hand-offs and the runtime's timer.
void BM_ServiceEmbed128ViaTask(benchmark::State& state) {
  point_at_runtime();
  zembra::onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  auto embed = [](std::string text) {
    return asio::co_spawn(zembra::platform::shared_runtime().executor(), zembra::onnx_embed::embed(std::move(text)),
                          asio::use_future)
        .get();
  };
  if (!embed("warm")) {
    state.SkipWithError("service cannot load the model");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(embed(long_text()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceEmbed128ViaTask)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Through the service as the program's callers use it: from a task already on the runtime (a chat turn, a
// search), 16 embeddings awaited one after another, timed inside the task; the time per embedding.
void BM_ServiceEmbed128InTask(benchmark::State& state) {
  point_at_runtime();
  zembra::onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  constexpr int kInRow = 16;
  auto run = []() -> asio::awaitable<double> {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kInRow; ++i) {
      auto op = zembra::onnx_embed::embed(long_text());  // named: no temporary inside co_await (g++ 12)
      auto v = co_await std::move(op);
      if (!v) co_return -1.0;
      benchmark::DoNotOptimize(v);
    }
    co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    const double seconds = asio::co_spawn(zembra::platform::shared_runtime().executor(), run(), asio::use_future).get();
    if (seconds < 0) return state.SkipWithError("service cannot embed");
    state.SetIterationTime(seconds / kInRow);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServiceEmbed128InTask)->Unit(benchmark::kMicrosecond)->UseManualTime();

// B inputs of 128 tokens in one [B, 128] run, then per-row mean pooling and normalisation.
void BM_EmbedBatched128(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  point_at_runtime();
  auto builder = ort::SessionBuilder::create();
  auto session = builder ? builder->commit_from_file(fixture_dir() / emb::kModelFile) : std::unexpected(builder.error());
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  auto enc = embedder()->tokenizer().encode(long_text());
  std::vector<std::int64_t> ids, mask(batch * 128, 1), types(batch * 128, 0);
  for (std::size_t b = 0; b < batch; ++b) ids.insert(ids.end(), enc->ids.begin(), enc->ids.begin() + 128);
  const std::array<std::int64_t, 2> shape{static_cast<std::int64_t>(batch), 128};
  const std::array<const char*, 3> names{"input_ids", "attention_mask", "token_type_ids"};
  for (auto _ : state) {
    auto t0 = ort::Value::int64_tensor(ids, shape);
    auto t1 = ort::Value::int64_tensor(mask, shape);
    auto t2 = ort::Value::int64_tensor(types, shape);
    const std::array<const ort::Value*, 3> values{&*t0, &*t1, &*t2};
    auto out = session->run_first_output(names, values);
    auto view = out->float_data();
    for (std::size_t b = 0; b < batch; ++b) {
      std::vector<float> sum(emb::kDimensions, 0.0f);
      const float* rows = view->data.data() + b * 128 * emb::kDimensions;
      for (std::size_t t = 0; t < 128; ++t)
        for (std::size_t j = 0; j < emb::kDimensions; ++j) sum[j] += rows[t * emb::kDimensions + j];
      for (float& x : sum) x /= 128.0f;
      benchmark::DoNotOptimize(emb::l2_normalize(std::move(sum)));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_EmbedBatched128)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The service from a task against the direct call, interleaved: each round embeds kPerSide texts directly
// on the task's thread, then kPerSide through the service, so both sides see the same moment of a shared
// machine (one benchmark after another can differ by half on these machines). The figure is the median of
// the rounds' ratios.
double interleaved_service_ratio() {
  point_at_runtime();
  zembra::onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  static const int kRounds = zembra::bench::sized(150, 2);
  constexpr int kPerSide = 8;
  auto run = []() -> asio::awaitable<std::vector<double>> {
    using Clock = std::chrono::steady_clock;
    auto e = embedder();
    std::vector<double> ratios;
    auto warm = zembra::onnx_embed::embed("warm");
    if (!co_await std::move(warm)) co_return ratios;
    for (int round = 0; round < kRounds; ++round) {
      auto t0 = Clock::now();
      for (int i = 0; i < kPerSide; ++i) benchmark::DoNotOptimize(emb::embed(*e, long_text()));
      auto t1 = Clock::now();
      for (int i = 0; i < kPerSide; ++i) {
        auto op = zembra::onnx_embed::embed(long_text());  // named: no temporary inside co_await (g++ 12)
        auto v = co_await std::move(op);
        if (!v) co_return std::vector<double>{};
        benchmark::DoNotOptimize(v);
      }
      auto t2 = Clock::now();
      ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
    }
    co_return ratios;
  };
  auto ratios = asio::co_spawn(zembra::platform::shared_runtime().executor(), run(), asio::use_future).get();
  if (ratios.empty()) return -1;
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int status = zembra::bench::run_with_ratios(
      argc, argv,
      {{"BM_ServiceEmbed128", "BM_EmbedText128", "embedding service from a plain thread vs direct call"},
       {"BM_ServiceEmbed128ViaTask", "BM_EmbedText128", "a plain thread through a task vs direct call"},
       {"BM_ServiceEmbed128InTask", "BM_EmbedText128", "embedding service from a task vs direct call"}});
  if (status != 0) return status;
  const double r = interleaved_service_ratio();
  if (r < 0) {
    std::printf("ratio embedding service from a task vs direct call, interleaved: not measured\n");
    return 1;
  }
  std::printf("ratio embedding service from a task vs direct call, interleaved rounds, median (target <= 1.25): %.2f\n", r);
  return 0;
}
