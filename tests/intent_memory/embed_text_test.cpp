// The embedding request against a loopback stand-in of the embedding service, its 384-float rule with the
// in-process sentence embedder behind it (the real ONNX Runtime and the tiny generated model), and the
// vector helpers.
#include <gtest/gtest.h>

#include <cmath>

#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra {
namespace {

namespace im = intent_memory;
using nlohmann::json;
using test::ScopedEnv;
using test::StubReply;
using test::StubServer;

// The first number is the caller's mark and the rest repeat 0.00 to 0.06. A mark such as 0.25 is
// exact in binary, so a test can compare it for equality after its way through JSON text.
std::string vector_reply(std::size_t n, float first = 0.5f) {
  json v = json::array();
  for (std::size_t i = 0; i < n; ++i) v.push_back(i == 0 ? first : 0.01f * static_cast<float>(i % 7));
  return json{{"model", "nomic-embed-text"}, {"embeddings", json::array({v})}}.dump();
}

class EmbedText : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so the environment already names the stub,
  // the runtime and the test model. The embedder's state and the length warning's flag outlive a
  // fixture, so they are reset; otherwise a warning given in one test would be missing from
  // another.
  EmbedText() {
    onnx_embed::detail::reset_for_tests();
    onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
    im::detail::reset_length_warning_for_tests();
  }
  // A destructor's body runs before its members are destroyed, so the embedder is reset while the
  // environment variables are still set.
  ~EmbedText() override {
    onnx_embed::detail::reset_for_tests();
    onnx_embed::configure({});
  }
  // Calls the in-process embedder directly, giving the value that the fallback must match. A
  // failure is recorded and gives an empty vector instead of stopping the test.
  std::vector<float> local(const std::string& text) {
    auto v = onnx_embed::embed_blocking(onnx_embed::model_dir(), text);
    EXPECT_TRUE(v) << (v ? "" : v.error().message);
    return v ? *v : std::vector<float>{};
  }

  StubServer stub_;
  // Needs the address of stub_, so stub_ has to be declared first.
  ScopedEnv host_{"OLLAMA_HOST", stub_.url()};
  ScopedEnv ort_{"ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()};
  ScopedEnv models_{"ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()};
};

TEST_F(EmbedText, SendsTheEmbedRequestAndTakesTheFirstVector) {
  json two = json::parse(vector_reply(384, 0.25f));
  // The second vector has another length and other values, so taking it or joining the two would
  // be noticed.
  two["embeddings"].push_back(json::array({9, 9}));
  stub_.on("POST", "/api/embed", {.body = two.dump()});
  auto v = im::embed_text_blocking("how does inflation work?");
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_EQ(v->size(), 384u);
  EXPECT_EQ((*v)[0], 0.25f);
  auto req = stub_.wait_for("/api/embed", std::chrono::seconds(1));
  ASSERT_TRUE(req);
  EXPECT_EQ(json::parse(req->body), json({{"model", "nomic-embed-text"}, {"input", "how does inflation work?"}}));
  EXPECT_EQ(req->header("Content-Type"), "application/json");
  // Another model name for callers that send one.
  stub_.clear_requests();
  ASSERT_TRUE(im::embed_text_blocking("x", {.model = "all-minilm:v2"}));
  EXPECT_EQ(json::parse(stub_.requests().at(0).body)["model"], "all-minilm:v2");
}

TEST_F(EmbedText, AVectorOfAnotherLengthIsReplacedByTheInProcessEmbedding) {
  struct Case {
    std::string name;
    std::string body;
  };
  // 768 must stay first: the warning is given once per process and names the first wrong length,
  // so another row ahead of it would leave the count below at 0.
  const std::vector<Case> cases = {{"768 floats", vector_reply(768)},
                                   {"an empty first vector", R"({"embeddings":[[]]})"},
                                   {"numbers among other values", R"({"embeddings":[[1, 2.5, "x"]]})"}};
  log::Capture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.on("POST", "/api/embed", {.body = c.body});
    auto v = im::embed_text_blocking("the quarterly report");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(*v, local("the quarterly report"));
  }
  int warnings = 0;
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warn && r.message.find("returned 768 floats instead of 384") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);  // once per process, naming the first wrong length
}

TEST_F(EmbedText, EveryOtherFailureGivesNoVectorWithItsReason) {
  struct Case {
    std::string name;
    StubReply reply;
    std::string reason;  // the start of the error text
  };
  // A wrong length leads to the in-process embedder; these failures end without a vector. The 404
  // row carries a good vector, so the status must be tested before the body. The slow row answers
  // after 1500 ms against a limit of 300.
  const std::vector<Case> cases = {
      {"404 with a vector in its body", {.status = 404, .body = vector_reply(384)}, "status 404 Not Found"},
      {"500", {.status = 500, .body = "{}"}, "status 500"},
      {"not JSON", {.body = "<html>busy</html>", .content_type = "text/html"}, "reply is not JSON"},
      {"no embeddings member", {.body = R"({"embedding":[1,2]})"}, "reply has no embeddings"},
      {"embeddings empty", {.body = R"({"embeddings":[]})"}, "reply has no embeddings"},
      {"embeddings not an array", {.body = R"({"embeddings":{"0":[1]}})"}, "reply has no embeddings"},
      {"first element not an array", {.body = R"({"embeddings":[1,2,3]})"}, "reply has no embeddings"},
      {"a JSON array body", {.body = R"([[1,2]])"}, "reply has no embeddings"},
      {"slower than the limit", {.body = vector_reply(384), .delay = std::chrono::milliseconds(1500)}, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.on("POST", "/api/embed", c.reply);
    auto v = im::embed_text_blocking("hello", {.limit = std::chrono::milliseconds(300)});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message.rfind(c.reason, 0), 0u) << v.error().message;
    // The coroutine form gives no vector and no reason. get() blocks this thread, so the runtime
    // has to run the coroutine on another one.
    auto plain = asio::co_spawn(platform::shared_runtime().executor(),
                                im::embed_text("hello", {.limit = std::chrono::milliseconds(300)}), asio::use_future)
                     .get();
    EXPECT_FALSE(plain.has_value());
  }
}

TEST_F(EmbedText, TheHostIsUsedVerbatim) {
  // The host and the path are simply joined, so a slash at the end of the host gives two slashes.
  stub_.on("POST", "//api/embed", {.body = vector_reply(384)});
  {
    ScopedEnv slash("OLLAMA_HOST", stub_.url() + "/");
    EXPECT_TRUE(im::embed_text_blocking("x"));
    EXPECT_EQ(stub_.count("//api/embed"), 1u);
  }
  {
    ScopedEnv bare("OLLAMA_HOST", "127.0.0.1:" + std::to_string(stub_.port()));
    EXPECT_FALSE(im::embed_text_blocking("x"));
  }
  {
    ScopedEnv closed("OLLAMA_HOST", "http://127.0.0.1:1");
    auto v = im::embed_text_blocking("x");
    ASSERT_FALSE(v);
    EXPECT_TRUE(platform::http::is_connect_error(v.error())) << v.error().message;
  }
}

TEST(IntentMemoryVectors, NumbersBlobsAndSimilarity) {
  // Only numbers directly in the array count: strings, null, booleans and nested values are
  // dropped without leaving a gap. The last number, 2^64 - 1, does not fit a signed 64-bit integer
  // and becomes 2^64 as a float.
  EXPECT_EQ(im::json_numbers_to_f32(json::parse(R"([1, 2.5, "x", null, true, [3], {"a":4}, -2, 18446744073709551615])")),
            (std::vector<float>{1.0f, 2.5f, -2.0f, 18446744073709551615.0f}));
  EXPECT_EQ(im::json_numbers_to_f32(json::parse(R"(["a", false])")), std::vector<float>{});
  EXPECT_EQ(im::json_numbers_to_f32(json::parse("0.1")), std::vector<float>{});
  EXPECT_EQ(im::json_numbers_to_f32(json::parse("[0.1]"))[0], static_cast<float>(0.1));

  const std::vector<float> v = {1.5f, -2.0f, 3.25f};
  auto blob = im::embedding_to_blob(v);
  EXPECT_EQ(blob.size(), 12u);
  // 1.5f is 0x3FC00000, stored with the lowest byte first.
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0xC0, 0x3F}));
  EXPECT_EQ(im::blob_to_embedding(blob), v);
  // Seven bytes are one whole float and three left over, which are dropped.
  EXPECT_EQ(im::blob_to_embedding(std::span(blob).first(7)), std::vector<float>{1.5f});
  EXPECT_EQ(im::blob_to_embedding({}), std::vector<float>{});

  struct Case {
    std::vector<float> a, b;
    float want;
  };
  const std::vector<Case> cases = {
      {{1, 2}, {1, 2, 3}, 0.0f},   {{}, {}, 0.0f},          {{0, 0, 0}, {1, 2, 3}, 0.0f},
      {{1, 2, 3}, {0, 0, 0}, 0.0f}, {{4, 3}, {1, 0}, 0.8f}, {{3, 4}, {-3, -4}, -1.0f},
  };
  // Unequal lengths, empty vectors and all-zero vectors give 0 instead of a division by zero.
  // (4,3) with (1,0) is 4 / (5 x 1) = 0.8, and (3,4) with (-3,-4) is -25 / (5 x 5) = -1.
  for (const auto& c : cases) EXPECT_EQ(im::cosine_similarity(c.a, c.b), c.want);
  // The second vector is v doubled, so the cosine is 1; the length of v is not exact in binary,
  // hence the tolerance.
  EXPECT_NEAR(im::cosine_similarity(v, std::vector<float>{3.0f, -4.0f, 6.5f}), 1.0f, 1e-6f);
}

}  // namespace
}  // namespace zembra
