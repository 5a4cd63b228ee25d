/*
 * Turns text into a normalised vector with a local ONNX model, and puts the model files in place
 * first when they are missing or unusable. Loading ends in an Embedder that holds both tokenizer
 * and session. Embedding then encodes the text, cuts it, runs the session, averages the token rows
 * and scales the mean. Encoding and tensor building happen outside the session lock; inference and
 * pooling happen under it. Expected failures come back as EmbedError values, while an exception
 * under the lock disables that Embedder.
 */
#include "embed/embeddings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/paths.h"
#include "util/utf8.h"

namespace zembra::vault_engine::embeddings {
namespace {

constexpr const char* kLog = "vault_engine::embeddings";

// The returned std::unexpected converts to an EmbedResult of whichever value type the calling
// function has.
std::unexpected<EmbedError> error(std::string message, std::string cause = {}) {
  return std::unexpected(EmbedError{std::move(message), std::move(cause)});
}

// A model file the runtime could read but not accept as a model (truncated, overwritten, not ONNX).
bool is_broken_model(const ort::Failure& f) {
  // Only these codes justify replacing the file; for other load errors a new download is not
  // tried.
  return f.code == ort::Code::InvalidProtobuf || f.code == ort::Code::InvalidGraph || f.code == ort::Code::NoModel;
}

std::string join_url(const std::string& base, const char* path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + path;
}

}  // namespace

std::filesystem::path default_model_dir() {
  if (const char* v = std::getenv("ZEMBRA_MODEL_DIR"); v && utf8::is_valid(v)) return std::filesystem::path(v);
  std::filesystem::path home = platform::paths::home_dir();
  if (home.empty()) home = ".";
  return home / ".zembra" / "models";
}

EmbedResult<std::shared_ptr<Embedder>> load_embedder(const std::filesystem::path& dir, const ModelSource& source) {
  namespace fs = std::filesystem;
  const fs::path model_path = dir / kModelFile;
  const fs::path tokenizer_path = dir / kTokenizerFile;
  std::error_code ec;
  // Both flags are taken before anything is fetched and keep meaning "was here already", which
  // later decides whether a bad file may be downloaded again. A failed check reads as missing.
  const bool have_model = fs::exists(model_path, ec);
  const bool have_tokenizer = fs::exists(tokenizer_path, ec);

  if (!have_model || !have_tokenizer) {
    fs::create_directories(dir, ec);
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    if (ec) return error(fmt::format("Failed to create model directory {}", dir.string()), ec.message());
  }
  // Shared by the first fetch and the repair below. The download's own message becomes the cause
  // under a general one.
  auto fetch_model = [&]() -> EmbedResult<void> {
    zembra::log::info(kLog, "Downloading all-minilm-l6-v2 ONNX model (~23MB)...");
    if (auto r = download_file(join_url(source.hub_url, kModelSourcePath), model_path); !r)
      return error("Failed to download ONNX model", r.error().message);
    zembra::log::info(kLog, "Model downloaded to {}", model_path.string());
    return {};
  };
  auto fetch_tokenizer = [&]() -> EmbedResult<void> {
    zembra::log::info(kLog, "Downloading tokenizer config...");
    if (auto r = download_file(join_url(source.hub_url, kTokenizerSourcePath), tokenizer_path); !r)
      return error("Failed to download tokenizer", r.error().message);
    zembra::log::info(kLog, "Tokenizer downloaded to {}", tokenizer_path.string());
    return {};
  };
  if (!have_model)
    if (auto r = fetch_model(); !r) return std::unexpected(r.error());
  // If this fetch fails, a model downloaded just before stays in place, so the next load needs
  // only the tokenizer.
  if (!have_tokenizer)
    if (auto r = fetch_tokenizer(); !r) return std::unexpected(r.error());

  auto builder = ort::SessionBuilder::create();
  if (!builder) return error("Failed to create ONNX session builder", builder.error().message);

  const std::string load_failed = fmt::format("Failed to load ONNX model from {}", model_path.string());
  auto session = builder->commit_from_file(model_path);
  if (!session && have_model && is_broken_model(session.error())) {
    // A model file that was already here but is not a usable model is fetched again once, instead of
    // failing every load until someone deletes it by hand.
    zembra::log::warn(kLog, "Model file {} is not a valid model ({}); downloading it again", model_path.string(),
                      session.error().message);
    if (auto r = fetch_model(); !r) return std::unexpected(r.error());
    // The second attempt is the last: its result, good or bad, goes to the check below. A model
    // fetched earlier in this same call never gets here, since have_model is false.
    session = builder->commit_from_file(model_path);
  }
  if (!session) return error(load_failed, session.error().message);

  auto tokenizer = Tokenizer::from_file(tokenizer_path);
  // Unlike the model, a tokenizer file that was already here is fetched again after any read
  // failure, whatever its kind.
  if (!tokenizer && have_tokenizer) {
    zembra::log::warn(kLog, "Tokenizer file {} cannot be read ({}); downloading it again", tokenizer_path.string(),
                      tokenizer.error().message);
    if (auto r = fetch_tokenizer(); !r) return std::unexpected(r.error());
    tokenizer = Tokenizer::from_file(tokenizer_path);
  }
  if (!tokenizer) return error(fmt::format("Failed to load tokenizer: {}", tokenizer.error().message));

  return std::make_shared<Embedder>(std::move(*tokenizer), std::move(*session));
}

EmbedResult<std::vector<float>> embed(const Embedder& embedder, std::string_view text) {
  auto enc = embedder.tokenizer_.encode(text, true);
  if (!enc) return error(fmt::format("Tokenization failed: {}", enc.error().message));
  // An encoding of 300 ids keeps its first 128, so whatever stood at its end is lost; one of 20
  // stays whole. The mask must have at least n entries, as span::first requires.
  const std::size_t n = std::min(enc->ids.size(), kMaxTokens);
  return embed_ids(embedder, std::span(enc->ids).first(n), std::span(enc->attention_mask).first(n));
}

EmbedResult<std::vector<float>> embed_ids(const Embedder& embedder, std::span<const std::int64_t> ids,
                                          std::span<const std::int64_t> attention_mask) {
  const std::size_t n = ids.size();
  if (attention_mask.size() != n) return error("Failed to shape attention_mask array");
  const std::vector<std::int64_t> type_ids(n, 0);  // the encoding's own type ids are not used
  // A batch of one text: 7 ids give the shape {1, 7}.
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(n)};

  // Inputs, in order: shape checks first, then tensors.
  struct In {
    const char* name;
    std::span<const std::int64_t> data;
  };
  const std::array<In, 3> in{{{"input_ids", ids}, {"attention_mask", attention_mask}, {"token_type_ids", type_ids}}};
  for (const In& i : in)
    if (i.data.size() != n) return error(fmt::format("Failed to shape {} array", i.name));
  std::array<ort::Value, 3> tensors;
  for (std::size_t k = 0; k < in.size(); ++k) {
    auto t = ort::Value::int64_tensor(in[k].data, shape);
    if (!t) return error(fmt::format("Failed to create {} tensor", in[k].name), t.error().message);
    tensors[k] = std::move(*t);
  }

  // Taken outside the try block, so it is still held when the catch handler sets poisoned_.
  std::unique_lock lock(embedder.session_lock_);
  // Nothing clears the flag again, so from then on this Embedder refuses every call; a new one has
  // to be loaded. Ordinary error returns below do not set it.
  if (embedder.poisoned_) return error("Embedding session lock was poisoned");
  try {
    // Names and values are paired by position, so both lists must keep the order of `in`.
    const std::array<const char*, 3> names{in[0].name, in[1].name, in[2].name};
    const std::array<const ort::Value*, 3> values{&tensors[0], &tensors[1], &tensors[2]};
    auto out = embedder.session_.run_first_output(names, values);
    if (!out) return error("ONNX inference failed", out.error().message);
    auto view = out->float_data();
    if (!view) return error("Failed to extract last_hidden_state from model output", view.error().message);
    // The first output must hold n rows of 384 floats; anything shorter is refused rather than read past.
    if (view->data.size() < n * kDimensions)
      return error("Failed to extract last_hidden_state from model output",
                   fmt::format("output holds {} floats, {} expected", view->data.size(), n * kDimensions));

    // Mean over the token rows that the attention mask marks as real tokens (all of them unless the
    // tokenizer definition pads), then unit length.
    std::vector<float> sum(kDimensions, 0.0f);
    std::size_t rows = 0;
    for (std::size_t t = 0; t < n; ++t) {
      if (attention_mask[t] == 0) continue;
      // Rows lie one after another, 384 floats each: token 2 starts at float 768. The size check
      // above keeps the last row within the data.
      const float* row = view->data.data() + t * kDimensions;
      for (std::size_t j = 0; j < kDimensions; ++j) sum[j] += row[j];
      ++rows;
    }
    // With no token marked as real, the division is skipped and the sum stays all zeros, which
    // l2_normalize returns unchanged; the result then does not have unit length.
    if (rows > 0)
      for (float& x : sum) x /= static_cast<float>(rows);
    return l2_normalize(std::move(sum));
  } catch (...) {
    // Only an escaping exception leads here; it is passed on after the flag is set.
    embedder.poisoned_ = true;
    throw;
  }
}

std::vector<float> l2_normalize(std::vector<float> v) {
  float sq = 0.0f;
  for (float x : v) sq += x * x;
  const float len = std::sqrt(sq);
  // Avoids dividing by zero or by a tiny length; a NaN length fails the comparison too and leaves
  // the vector as it was. For (3, 4) the squares sum to 25, the length is 5 and the result is
  // (0.6, 0.8).
  if (len > 1e-8f)
    for (float& x : v) x /= len;
  return v;
}

}  // namespace zembra::vault_engine::embeddings
