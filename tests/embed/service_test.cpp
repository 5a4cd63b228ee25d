// The embedding service: the process-wide slot, the AVX2 gate, the time-out, the command's reply.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <thread>

#include "embed/embeddings.h"
#include "embed/onnx_embed.h"
#include "tests_async.h"
#include "platform/background.h"
#include "platform/log.h"
#include "support/test_env.h"

namespace svc = zembra::onnx_embed;
namespace emb = zembra::vault_engine::embeddings;
namespace fs = std::filesystem;
using zembra::test::build_dir;
using zembra::test::ScopedEnv;
using zembra::test::TempDir;

namespace {

fs::path service_fixture_dir() { return build_dir() / "test-fixtures/embed"; }

// Every test starts with an empty slot, the runtime beside the program and an AVX2 processor.
class EmbeddingService : public ::testing::Test {
 protected:
  void SetUp() override {
    svc::detail::reset_for_tests();
    svc::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  }
  void TearDown() override {
    svc::detail::reset_for_tests();
    svc::configure({});
  }
  ScopedEnv ort_{"ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").string()};
};

}  // namespace

TEST_F(EmbeddingService, WithoutAvx2NothingIsLoadedAndTheErrorIsImmediate) {
  TempDir tmp;
  ScopedEnv dir("ZEMBRA_MODEL_DIR", (tmp.path() / "models").string());
  svc::configure({.settings = {}, .cpu_has_avx2 = [] { return false; }});
  zembra::log::Capture logs;
  auto r = embed_now("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ONNX unavailable: CPU lacks AVX2");
  auto doc = svc::embed_document("hello");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "ONNX unavailable: CPU lacks AVX2");
  run_now(svc::startup_check());  // only warns
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, zembra::log::Level::Warn);
  EXPECT_EQ(recs[0].target, "zembra_desktop::onnx_embed");
  EXPECT_EQ(recs[0].message,
            "[ONNX] CPU lacks AVX2 — skipping local ONNX embeddings (using Ollama/llama-server fallback).");
  EXPECT_FALSE(fs::exists(tmp.path() / "models")) << "no load was attempted";
}

TEST_F(EmbeddingService, EmbedsFromTheModelFolderAndTheCommandRepliesWithTheVector) {
  ScopedEnv dir("ZEMBRA_MODEL_DIR", service_fixture_dir().string());
  auto direct = embed_now("The weather is warm today.");
  ASSERT_TRUE(direct) << direct.error().message;
  ASSERT_EQ(direct->size(), 384u);

  auto doc = svc::embed_document("The weather is warm today.");
  ASSERT_TRUE(doc) << doc.error().message;
  auto arr = nlohmann::json::parse(*doc);
  ASSERT_TRUE(arr.is_array());
  ASSERT_EQ(arr.size(), 384u);
  for (std::size_t i = 0; i < 384; ++i) {
    ASSERT_TRUE(arr[i].is_number());
    EXPECT_EQ(static_cast<float>(arr[i].get<double>()), (*direct)[i]) << "element " << i << " reads back exactly";
  }
  EXPECT_EQ(doc->find(' '), std::string::npos) << "compact text";
}

TEST_F(EmbeddingService, StartupCheckWarmsTheSlotSoNoLaterLoadIsNeeded) {
  TempDir tmp;
  fs::copy(service_fixture_dir(), tmp.path() / "models");
  ScopedEnv dir("ZEMBRA_MODEL_DIR", (tmp.path() / "models").string());
  zembra::log::Capture logs;
  run_now(svc::startup_check());
  EXPECT_TRUE(logs.contains("[ONNX] Embedding model loaded — ready for local inference."));
  // With the model in the slot, the files are no longer needed.
  fs::remove_all(tmp.path() / "models");
  auto r = embed_now("hello");
  ASSERT_TRUE(r) << r.error().message;
  svc::warm_up_model(tmp.path() / "elsewhere");  // slot already filled: nothing happens
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST_F(EmbeddingService, ConcurrentRequestsGiveTheSameVectorsAsSequentialOnes) {
  ScopedEnv dir("ZEMBRA_MODEL_DIR", service_fixture_dir().string());
  const std::vector<std::string> texts = {"The weather is warm today.", "Remind me to call my Mother tomorrow!",
                                          "", "unbelievably computerized thinking", "hello, world"};
  std::vector<std::vector<float>> sequential;
  for (const auto& t : texts) {
    auto r = embed_now(t);
    ASSERT_TRUE(r) << r.error().message;
    sequential.push_back(*r);
  }
  std::vector<std::future<zembra::Result<std::vector<float>>>> running;
  for (int round = 0; round < 4; ++round)
    for (const auto& t : texts) running.push_back(std::async(std::launch::async, [t] { return embed_now(t); }));
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto r = running[i].get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, sequential[i % texts.size()]);
  }
}

TEST_F(EmbeddingService, ModelDirFollowsTheEnvironmentOnEveryCall) {
  TempDir a, b;
  {
    ScopedEnv dir("ZEMBRA_MODEL_DIR", a.path().string());
    EXPECT_EQ(svc::model_dir(), a.path());
  }
  {
    ScopedEnv dir("ZEMBRA_MODEL_DIR", b.path().string());
    EXPECT_EQ(svc::model_dir(), b.path());
  }
}

TEST_F(EmbeddingService, AFailureThatEscapesWhileTheSlotIsHeldPoisonsIt) {
  TempDir tmp;
  ScopedEnv dir("ZEMBRA_MODEL_DIR", (tmp.path() / "models").string());
  // The settings reader is consulted during the load, inside the slot lock; one that throws stands in for
  // any abnormal end of the worker.
  svc::configure({.settings = [](std::string_view) -> zembra::Result<std::optional<std::string>> {
                    throw std::runtime_error("reader exploded");
                  },
                  .cpu_has_avx2 = [] { return true; }});
  auto first = embed_now("hello");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "spawn_blocking error: reader exploded");

  // From then on every request fails, even with a sound configuration and the files in place.
  svc::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  ScopedEnv fixture("ZEMBRA_MODEL_DIR", service_fixture_dir().string());
  auto later = embed_now("hello");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "ONNX model lock poisoned");
  svc::warm_up_model(service_fixture_dir());  // does nothing on a poisoned slot
  EXPECT_EQ(embed_now("hello").error().message, "ONNX model lock poisoned");
  EXPECT_EQ(svc::embed_document("hello").error().message, "ONNX model lock poisoned");
}

// Every load and embedding runs on one worker thread; the program's end stops it (the orderly end joins
// it in time) and a request after that is refused rather than left waiting.
TEST_F(EmbeddingService, TheWorkerEndsWithTheProgramAndLaterRequestsAreRefused) {
  ScopedEnv dir("ZEMBRA_MODEL_DIR", service_fixture_dir().string());
  ASSERT_TRUE(embed_now("hello"));
  ASSERT_TRUE(embed_now("hello again"));
  EXPECT_EQ(zembra::platform::background().running(), 1u) << "one worker for every request";
  zembra::platform::background().stop();
  EXPECT_TRUE(zembra::platform::background().join(std::chrono::seconds(5)).empty());
  auto late = embed_now("too late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "spawn_blocking error: the program is ending");
  auto late_from_thread = svc::embed_document("too late");
  ASSERT_FALSE(late_from_thread);
  EXPECT_EQ(late_from_thread.error().message, "spawn_blocking error: the program is ending");
}
