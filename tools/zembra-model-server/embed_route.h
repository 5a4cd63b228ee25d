#pragma once
// POST /api/embed: sentence embeddings computed in this process by the program's own sentence embedder
// (ONNX Runtime, model files from the program's model folder; nothing is downloaded here).
//
//   {"model": "nomic-embed-text", "input": "text" | ["text", ...]}
//   -> 200 {"model": "...", "embeddings": [[384 floats], ...]}
//   -> 400 (no or bad input, bad body), 404 (another model), 503 (model files missing, no AVX2, the
//      embedder failed), each {"error": "..."}
#include <string>

namespace zembra::model_server {

struct EmbedReply {
  int status = 200;
  std::string body;  // JSON text
};

// The two embedding model names callers send; both are served by the same sentence model.
bool is_embedding_model(const std::string& name);

EmbedReply handle_embed(const std::string& request_body);

}  // namespace zembra::model_server
