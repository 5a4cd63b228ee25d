// POST /api/embed of the real model server, computed by the program's sentence embedder with the tiny
// generated ONNX model: the same vector as the program's own embedding of the text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "embed/onnx_embed.h"
#include "support/model_server_fixture.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Compares the vectors that the real server returns from /api/embed with those computed in this
// process from the same model files, then checks the error replies. ZEMBRA_MODEL_DIR must be set
// before the server starts, since the child takes its environment at that moment. One test points
// it at the fixture folder, the other at an empty one.
fs::path fixture_dir() { return test::build_dir() / "test-fixtures/embed"; }

// ORT_DYLIB_PATH names the runtime library for this call. A failure is recorded and gives an empty
// vector, so the caller's comparison fails too and an empty result is not dereferenced.
std::vector<float> program_embedding(const std::string& text) {
  test::ScopedEnv ort("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string());
  auto v = onnx_embed::embed_blocking(fixture_dir(), text);
  EXPECT_TRUE(v) << (v ? "" : v.error().message);
  return v ? *v : std::vector<float>{};
}

// Parsed JSON numbers are doubles; narrowing them back to float is what allows the exact
// comparison with the program's vector.
std::vector<float> floats(const json& array) {
  std::vector<float> out;
  for (const auto& x : array) out.push_back(x.get<float>());
  return out;
}

TEST(ModelServerEmbed, AnswersWithTheProgramsSentenceEmbedding) {
  // The sentence model's folder is the fixture folder (the server inherits the variable).
  test::ScopedEnv models("ZEMBRA_MODEL_DIR", fixture_dir().string());
  test::TempDir store;
  test::ModelServerProcess server(store.path(), "http://127.0.0.1:1");
  auto cli = server.client();
  auto one = cli.Post("/api/embed", R"({"model":"nomic-embed-text","input":"where is the quarterly report?"})",
                      "application/json");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  json reply = json::parse(one->body);
  EXPECT_EQ(reply["model"], "nomic-embed-text");
  ASSERT_EQ(reply["embeddings"].size(), 1u);
  EXPECT_EQ(floats(reply["embeddings"][0]), program_embedding("where is the quarterly report?"));

  // An array gives one vector per text in input order; checking index 1 against the second text
  // would catch a swap.
  auto two = cli.Post("/api/embed", R"({"model":"all-minilm:v2","input":["hello","good morning"]})", "application/json");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->status, 200) << two->body;
  reply = json::parse(two->body);
  ASSERT_EQ(reply["embeddings"].size(), 2u);
  EXPECT_EQ(floats(reply["embeddings"][1]), program_embedding("good morning"));
  EXPECT_EQ(reply["embeddings"][0].size(), 384u);

  struct Case {
    std::string body;
    int status;
  };
  // A model name the server does not offer for embedding is 404. An absent or non-text input, an
  // array with one bad element, an absent model and a body that is not JSON are all 400.
  const std::vector<Case> cases = {
      {R"({"model":"llama3.2","input":"x"})", 404},
      {R"({"model":"nomic-embed-text"})", 400},
      {R"({"model":"nomic-embed-text","input":null})", 400},
      {R"({"model":"nomic-embed-text","input":7})", 400},
      {R"({"model":"nomic-embed-text","input":["a",1]})", 400},
      {R"({"input":"x"})", 400},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    auto r = cli.Post("/api/embed", c.body, "application/json");
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body << " -> " << r->body;
    EXPECT_TRUE(json::parse(r->body)["error"].is_string()) << r->body;
  }
}

TEST(ModelServerEmbed, WithoutTheModelFilesItSaysSoAndDownloadsNothing) {
  test::TempDir empty;
  test::ScopedEnv models("ZEMBRA_MODEL_DIR", empty.path().string());
  // The empty folder serves as both model folder and store, so the final check covers files
  // written to either.
  test::ModelServerProcess server(empty.path(), "http://127.0.0.1:1");
  auto r = server.client().Post("/api/embed", R"({"model":"nomic-embed-text","input":"x"})", "application/json");
  ASSERT_TRUE(r);
  // The model name is accepted here, so the reply is 503 and not the 404 of an unknown name.
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(json::parse(r->body)["error"].get<std::string>().find("all-minilm-l6-v2.onnx"), std::string::npos) << r->body;
  EXPECT_TRUE(fs::is_empty(empty.path()));
}

}  // namespace
}  // namespace zembra
