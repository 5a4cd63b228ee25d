// The sentence embedder with the real ONNX Runtime (build/libonnxruntime.so.1) and the tiny generated
// model. Reference vectors come from a numpy forward pass of the same weights (the generator script).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "embed/embeddings.h"
#include "embed/ort.h"
#include "support/test_env.h"

namespace emb = zembra::vault_engine::embeddings;
namespace fs = std::filesystem;
using zembra::test::build_dir;

namespace {

// Folder with the generated model, its tokenizer and the reference vectors.
fs::path fixture_dir() { return build_dir() / "test-fixtures/embed"; }

// One embedder shared by the tests below, loaded on the first call. The library path has to be set
// before that load. A failed load throws, which fails the calling test; a static whose initialiser
// threw is initialised again on the next call.
std::shared_ptr<emb::Embedder> fixture_embedder() {
  static std::shared_ptr<emb::Embedder> e = [] {
    ::setenv("ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").c_str(), 1);
    auto r = emb::load_embedder(fixture_dir());
    if (!r) throw std::runtime_error(r.error().message + ": " + r.error().cause);
    return *r;
  }();
  return e;
}

// Euclidean length, summed in double so that rounding over many components stays well below the
// tolerance used by the caller.
float norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return static_cast<float>(std::sqrt(s));
}

}  // namespace

TEST(OrtRuntime, LoadsTheLibraryBesideTheProgramAndReportsItsVersion) {
  ::setenv("ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").c_str(), 1);
  auto rt = zembra::ort::runtime();
  ASSERT_TRUE(rt) << rt.error().message;
  // Any 1.x release is accepted; only the major version is fixed.
  EXPECT_EQ(rt->version.substr(0, 2), "1.");
  EXPECT_EQ(rt->library, build_dir() / "libonnxruntime.so.1");
}

// One builder is used for all three loads, so this also shows that a failed load leaves it usable.
// A file that is absent and a file that is no model must give different codes.
TEST(OrtRuntime, SessionErrorsCarryTheRuntimesCode) {
  ::setenv("ORT_DYLIB_PATH", (build_dir() / "libonnxruntime.so.1").c_str(), 1);
  zembra::test::TempDir tmp;
  zembra::test::write_file(tmp / "garbage.onnx", "this is not a model");
  auto builder = zembra::ort::SessionBuilder::create();
  ASSERT_TRUE(builder) << builder.error().message;
  auto missing = builder->commit_from_file(tmp / "missing.onnx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, zembra::ort::Code::NoSuchFile);
  auto garbage = builder->commit_from_file(tmp / "garbage.onnx");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().code, zembra::ort::Code::InvalidProtobuf) << garbage.error().message;

  auto session = builder->commit_from_file(fixture_dir() / emb::kModelFile);
  ASSERT_TRUE(session) << session.error().message;
  // The order counts as well as the names.
  EXPECT_EQ(session->input_names(), (std::vector<std::string>{"input_ids", "attention_mask", "token_type_ids"}));
  EXPECT_EQ(session->output_names(), (std::vector<std::string>{"last_hidden_state"}));

  // A shape that does not match its data is refused before the runtime sees it.
  std::vector<std::int64_t> data{1, 2, 3};
  // A shape of 1 x 4 needs four values, and there are three.
  std::vector<std::int64_t> shape{1, 4};
  EXPECT_FALSE(zembra::ort::Value::int64_tensor(data, shape));
}

TEST(OrtRuntime, AMissingLibraryIsAnErrorNotACrash) {
  // In a fresh child process: the runtime is loaded once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style runs the test program anew for the child, so no runtime has been loaded
  // there. Expectations made in the child would not reach the parent, so the results are gathered
  // in one flag and passed back as the exit code. The model files do exist, which makes the
  // session builder the step that fails. The empty pattern accepts any error output.
  EXPECT_EXIT(
      {
        ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
        auto rt = zembra::ort::runtime();
        bool ok = !rt && rt.error().message.find("/nonexistent/libonnxruntime.so.1") != std::string::npos;
        auto b = zembra::ort::SessionBuilder::create();
        auto e = emb::load_embedder(fixture_dir());
        ok = ok && !b && !e && e.error().message == "Failed to create ONNX session builder";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Embedder, MatchesTheReferenceVectors) {
  std::ifstream in(fixture_dir() / "reference-vectors.json");
  auto refs = nlohmann::json::parse(in);
  // Guards against an empty or cut reference file, with which the loop would pass without checking
  // anything.
  ASSERT_GE(refs.size(), 5u);
  auto e = fixture_embedder();
  for (const auto& ref : refs) {
    const std::string text = ref["text"];
    const auto ids = ref["ids"].get<std::vector<std::int64_t>>();
    auto enc = e->tokenizer().encode(text);
    ASSERT_TRUE(enc);
    // The reference may hold only the leading ids, so the lengths need not be equal; this check
    // also keeps the comparison below within bounds.
    ASSERT_GE(enc->ids.size(), ids.size());
    EXPECT_TRUE(std::equal(ids.begin(), ids.end(), enc->ids.begin())) << text.substr(0, 40);

    auto v = emb::embed(*e, text);
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->size(), 384u);
    const auto want = ref["vector"].get<std::vector<double>>();
    double worst = 0;
    // Keeps the largest difference of the 384 components, so one failure is reported for each text
    // instead of hundreds.
    for (std::size_t i = 0; i < 384; ++i) worst = std::max(worst, std::abs((*v)[i] - want[i]));
    EXPECT_LT(worst, 1e-5) << text.substr(0, 40);
    EXPECT_NEAR(norm(*v), 1.0f, 1e-5f);
  }
}

// Compares the text path with ids cut by hand. The 300 words and two special tokens make 302 ids;
// the first 128 are the opening token and 127 words.
TEST(Embedder, CutsLongInputsToTheFirst128Tokens) {
  auto e = fixture_embedder();
  std::string text;
  for (int i = 0; i < 300; ++i) text += "word ";
  // 302 ids; the model sees the first 128, which end in "word", not the separator.
  auto enc = e->tokenizer().encode(text);
  ASSERT_EQ(enc->ids.size(), 302u);
  std::vector<std::int64_t> ids(enc->ids.begin(), enc->ids.begin() + 128);
  std::vector<std::int64_t> mask(128, 1);
  // Skips the tokenizer and the cut, giving the result that embed must reach by itself. Exact
  // equality is expected because both feed the model the same input.
  auto direct = emb::embed_ids(*e, ids, mask);
  auto via_text = emb::embed(*e, text);
  ASSERT_TRUE(direct && via_text);
  EXPECT_EQ(*direct, *via_text);
  // A longer text with the same first 127 words embeds identically: nothing past 128 reaches the model.
  auto longer = emb::embed(*e, text + " weather weather weather");
  EXPECT_EQ(*longer, *via_text);
}

TEST(Embedder, PaddedPositionsDoNotChangeTheVector) {
  // A tokenizer definition that pads adds rows with attention mask 0; they stay out of the mean.
  auto e = fixture_embedder();
  auto enc = e->tokenizer().encode("The weather is warm today.");
  std::vector<std::int64_t> ids = enc->ids, mask = enc->attention_mask;
  auto plain = emb::embed_ids(*e, ids, mask);
  // Ids and mask must grow by the same six places, or they would no longer describe the same
  // positions.
  ids.resize(ids.size() + 6, 0);
  mask.resize(mask.size() + 6, 0);
  auto padded = emb::embed_ids(*e, ids, mask);
  ASSERT_TRUE(plain && padded);
  // A small tolerance instead of equality, because a longer input can change the rounding of the
  // sums.
  for (std::size_t i = 0; i < 384; ++i) EXPECT_NEAR((*plain)[i], (*padded)[i], 1e-6f);
}

TEST(Embedder, SameTextSameVectorOtherTextOtherVector) {
  auto e = fixture_embedder();
  auto a1 = emb::embed(*e, "Remind me to call my Mother tomorrow!");
  auto a2 = emb::embed(*e, "Remind me to call my Mother tomorrow!");
  auto b = emb::embed(*e, "The weather is warm today.");
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_EQ(*a1, *a2);
  float cos = 0;
  // Both vectors have length 1, so their dot product is already the cosine. The bound only demands
  // that unrelated sentences are not almost the same to the model.
  for (std::size_t i = 0; i < 384; ++i) cos += (*a1)[i] * (*b)[i];
  EXPECT_LT(cos, 0.95f);
}

TEST(Embedder, L2Normalize) {
  struct Case {
    std::vector<float> in, out;
  };
  // For {3, 4} the length is the root of 9 + 16, which is 5, giving {0.6, 0.8}. For {-2} the
  // length is 2 and the sign is kept. The very short vectors are left alone, which avoids dividing
  // by zero or blowing up noise.
  const std::vector<Case> cases = {
      {{3.0f, 4.0f}, {0.6f, 0.8f}},
      {{0.0f, 0.0f}, {0.0f, 0.0f}},            // zero length: unchanged
      {{1e-9f, 0.0f}, {1e-9f, 0.0f}},          // length at most 1e-8: unchanged
      {{-2.0f}, {-1.0f}},
  };
  for (const auto& c : cases) {
    auto got = emb::l2_normalize(c.in);
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.out[i]);
  }
}

// The variable wins when it holds usable text, even if the folder does not exist. The temporary
// home makes the fallback path predictable.
TEST(Embedder, DefaultModelDir) {
  zembra::test::TempHome home;
  {
    zembra::test::ScopedEnv dir("ZEMBRA_MODEL_DIR", "/somewhere/not/existing");
    EXPECT_EQ(emb::default_model_dir(), fs::path("/somewhere/not/existing"));
  }
  {
    // These bytes are not valid UTF-8, and such a value is treated like an unset one.
    zembra::test::ScopedEnv dir("ZEMBRA_MODEL_DIR", std::string("/bad\xff\xfe"));
    EXPECT_EQ(emb::default_model_dir(), home.path() / ".zembra" / "models");
  }
  {
    zembra::test::ScopedEnv dir("ZEMBRA_MODEL_DIR", std::nullopt);
    EXPECT_EQ(emb::default_model_dir(), home.path() / ".zembra" / "models");
  }
}
