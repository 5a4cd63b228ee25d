/*
 * Answers an embedding request by running each input text through the ONNX embedder in this
 * process and writing the vectors as JSON. handle_embed checks the body, then the model name, then
 * the input, and only after that the CPU and the model files, so a bad request gets its 4xx reply
 * even on a machine that cannot compute embeddings.
 */
#include "embed_route.h"

#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "embed/embeddings.h"
#include "embed/onnx_embed.h"
#include "records/json_writer.h"
#include "store.h"

namespace zembra::model_server {
namespace {

namespace emb = vault_engine::embeddings;

EmbedReply error(int status, const std::string& message) {
  return {status, nlohmann::json{{"error", message}}.dump()};
}

}  // namespace

// Both sides go through parse_model_name and are compared by display(), so spelling out the
// default host, namespace or tag makes no difference. A name that does not parse counts as not
// served.
bool is_embedding_model(const std::string& name) {
  auto parsed = parse_model_name(name);
  if (!parsed) return false;
  for (const char* served : {"nomic-embed-text", "all-minilm:v2"}) {
    auto s = parse_model_name(served);
    if (s && s->display() == parsed->display()) return true;
  }
  return false;
}

EmbedReply handle_embed(const std::string& request_body) {
  auto body = nlohmann::json::parse(request_body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded() || !body.is_object()) return error(400, "invalid request body");
  auto model = body.find("model");
  if (model == body.end() || !model->is_string() || model->get<std::string>().empty())
    return error(400, "model is required");
  const std::string name = model->get<std::string>();
  if (!is_embedding_model(name)) return error(404, fmt::format("model '{}' not found", name));

  // An empty array passes and yields an empty embeddings list, while one element that is not a
  // text refuses the whole request.
  std::vector<std::string> texts;
  auto input = body.find("input");
  if (input == body.end() || input->is_null()) return error(400, "input is required");
  if (input->is_string()) {
    texts.push_back(input->get<std::string>());
  } else if (input->is_array()) {
    for (const auto& t : *input) {
      if (!t.is_string()) return error(400, "input must be a text or an array of texts");
      texts.push_back(t.get<std::string>());
    }
  } else {
    return error(400, "input must be a text or an array of texts");
  }

  if (!onnx_embed::cpu_has_avx2()) return error(503, "embeddings unavailable: CPU lacks AVX2");
  const std::filesystem::path dir = onnx_embed::model_dir();
  for (const char* file : {emb::kModelFile, emb::kTokenizerFile}) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / file, ec))
      return error(503, fmt::format("embedding model file {} is missing in {}", file, dir.string()));
  }

  std::string out;
  records::JsonWriter w(out);
  w.begin_object();
  w.key("model");
  w.string(name);
  w.key("embeddings");
  w.begin_array();
  for (const auto& text : texts) {
    auto v = onnx_embed::embed_blocking(dir, text);
    // One failing text discards the vectors already written to out, so the caller gets either a
    // vector for each text, in input order, or an error.
    if (!v) return error(503, v.error().message);
    w.begin_array();
    for (float x : *v) w.f32(x);
    w.end_array();
  }
  w.end_array();
  w.end_object();
  return {200, std::move(out)};
}

}  // namespace zembra::model_server
