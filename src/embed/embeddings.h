#pragma once
// The sentence embedder: one text becomes a 384-float unit vector through a BERT-style sentence model run
// in-process by ONNX Runtime. This library owns the model files (finding the model folder, fetching
// missing files from the model hub), the inference session and the tokenizer. It starts no threads and
// knows nothing of time-outs, the database or the UI; the embedding service (onnx_embed.h) wraps it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embed/ort.h"
#include "embed/tokenizer.h"
#include "util/result.h"

namespace zembra::vault_engine::embeddings {

inline constexpr std::size_t kDimensions = 384;
inline constexpr std::size_t kMaxTokens = 128;  // longer encodings are cut to their first 128 ids

inline constexpr const char* kModelFile = "all-minilm-l6-v2.onnx";
inline constexpr const char* kTokenizerFile = "all-minilm-l6-v2-tokenizer.json";
inline constexpr const char* kModelSourcePath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/onnx/model.onnx";
inline constexpr const char* kTokenizerSourcePath = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/tokenizer.json";
inline constexpr const char* kDefaultHubUrl = "https://huggingface.co";

// Errors of this library: the outermost message (what callers show) and the cause beneath it.
struct EmbedError {
  std::string message;
  std::string cause;  // may be empty
};
template <class T = void>
using EmbedResult = std::expected<T, EmbedError>;

// One loaded model: the tokenizer (shared read-only) and the session behind its own lock.
class Embedder {
 public:
  Embedder(Tokenizer tokenizer, ort::Session session)
      : tokenizer_(std::move(tokenizer)), session_(std::move(session)) {}
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  friend EmbedResult<std::vector<float>> embed(const Embedder&, std::string_view);
  friend EmbedResult<std::vector<float>> embed_ids(const Embedder&, std::span<const std::int64_t>,
                                                   std::span<const std::int64_t>);
  Tokenizer tokenizer_;
  ort::Session session_;
  mutable std::mutex session_lock_;
  mutable bool poisoned_ = false;  // set when an embedding failed abnormally while holding the lock
};

// Where model files come from: the hub's base URL (scheme and host, no trailing slash needed).
struct ModelSource {
  std::string hub_url = kDefaultHubUrl;
};

// ZEMBRA_MODEL_DIR when set and valid UTF-8 (unchanged, not checked for existence); otherwise
// <home>/.zembra/models, with "." in place of a home folder that cannot be determined.
std::filesystem::path default_model_dir();

// Loads the model and tokenizer from `dir`, first fetching whichever file is missing. Blocking.
EmbedResult<std::shared_ptr<Embedder>> load_embedder(const std::filesystem::path& dir, const ModelSource& source = {});

// The 384-float unit vector of one text. Blocking; safe from several threads (inference is serialised).
EmbedResult<std::vector<float>> embed(const Embedder& embedder, std::string_view text);

// The same for an encoding that is already cut to at most 128 ids (ids and attention mask of equal length).
EmbedResult<std::vector<float>> embed_ids(const Embedder& embedder, std::span<const std::int64_t> ids,
                                          std::span<const std::int64_t> attention_mask);

// Fetches `url` into `dest`: the body goes to a temporary file beside it and replaces `dest` only when it
// arrived whole (length and, where the server states one, checksum checked). Blocking.
EmbedResult<void> download_file(const std::string& url, const std::filesystem::path& dest);

// The vector divided by its Euclidean length, or unchanged when that length is at most 1e-8.
std::vector<float> l2_normalize(std::vector<float> v);

// Vectors are stored as BLOBs of 4 little-endian bytes per element: records::floats_to_blob / floats_from_blob.

}  // namespace zembra::vault_engine::embeddings
