// The embed_document command through the dispatcher as the program builds it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "embed/onnx_embed.h"
#include "support/test_env.h"

namespace svc = zembra::onnx_embed;
using zembra::test::build_dir;
using zembra::test::ScopedEnv;

namespace {
// Each test starts with the embedding service reset and the commands registered on a fresh
// harness. The environment members are built before SetUp runs, so the runtime library and model
// folder are already chosen when the first call loads the model. TearDown resets again and puts
// back an empty configuration, because the service's state outlives the fixture.
class EmbedDocumentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    svc::detail::reset_for_tests();
    zembra::main::register_all_commands(harness_.d());
  }
  void TearDown() override {
    svc::detail::reset_for_tests();
    svc::configure({});
  }
  zembra::test::DispatchHarness harness_;
  ScopedEnv ort_{"ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").string()};
  ScopedEnv dir_{"ZEMBRA_MODEL_DIR", (build_dir() / "test-fixtures/embed").string()};
};
}  // namespace

TEST_F(EmbedDocumentCommand, RepliesWithTheVectorOrTheServiceText) {
  svc::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
  auto reply = nlohmann::json::parse(harness_.call("embed_document", R"({"text": "The weather is warm today."})"));
  ASSERT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_EQ(reply.size(), 384u);
  // A unit-length vector has squares that sum to 1, so this catches a reply that skipped
  // normalisation.
  double sq = 0;
  for (const auto& x : reply) sq += x.get<double>() * x.get<double>();
  EXPECT_NEAR(sq, 1.0, 1e-5);

  EXPECT_NE(harness_.call("embed_document", R"({})").find("missing required key text"), std::string::npos);

  // The model has already answered once here, so the CPU check must win even after a successful
  // embedding.
  svc::configure({.settings = {}, .cpu_has_avx2 = [] { return false; }});
  EXPECT_EQ(harness_.call("embed_document", R"({"text": "x"})"), "ERR:ONNX unavailable: CPU lacks AVX2");
}
