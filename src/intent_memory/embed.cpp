// The embedding request of the chat memory and the vector helpers.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>

#include <atomic>

#include <fmt/format.h>

#include "config/endpoints.h"
#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "platform/log.h"
#include "platform/own_thread.h"
#include "platform/runtime.h"
#include "records/chat.h"
#include "records/json_writer.h"
#include "records/row.h"

namespace zembra::intent_memory {
namespace {

namespace http = platform::http;
constexpr const char* kLog = "intent_memory";

http::Request embed_request(const std::string& text, const EmbedOptions& options) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/embed", config::ollama_host());
  req.headers = {{"Content-Type", "application/json"}};
  nlohmann::json body = nlohmann::json::object();
  body["model"] = options.model;
  body["input"] = text;
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = options.limit;
  return req;
}

// What the service said: a vector (any length), or why not.
Result<std::vector<float>> ask_service(const std::string& text, const EmbedOptions& options) {
  auto res = http::send(embed_request(text, options), options.cancel);
  if (!res) return std::unexpected(res.error());
  if (!res->ok()) return fail("status " + http::status_text(res->status));
  auto reply = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return fail("reply is not JSON");
  if (!reply.is_object()) return fail("reply has no embeddings");
  auto it = reply.find("embeddings");
  if (it == reply.end() || !it->is_array() || it->empty() || !(*it)[0].is_array()) return fail("reply has no embeddings");
  return json_numbers_to_f32((*it)[0]);
}

std::atomic<bool> g_length_warned{false};

// Logs once per process that the service's vectors are not of the stored length.
void warn_wrong_length(std::size_t got) {
  if (g_length_warned.exchange(true)) return;
  log::warn(kLog,
            "[intent_memory] the embedding service at OLLAMA_HOST returned {} floats instead of {}; embedding "
            "with the in-process sentence model instead",
            got, kEmbeddingDimensions);
}

}  // namespace

Result<std::vector<float>> ask_embedding_service(const std::string& text, const EmbedOptions& options) {
  auto res = http::send(embed_request(text, options), options.cancel);
  if (!res) return std::unexpected(res.error());
  auto reply = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return std::vector<float>{};
  auto it = reply.find("embeddings");
  if (it == reply.end() || !it->is_array() || it->empty() || !(*it)[0].is_array()) return std::vector<float>{};
  return json_numbers_to_f32((*it)[0]);
}

asio::awaitable<Result<std::vector<float>>> embed_text_why(std::string text, EmbedOptions options) {
  // (Awaitables go into co_await as named locals: g++ 12 mishandles temporaries there.)
  auto& rt = platform::shared_runtime();
  // The request waits on a thread of its own, not on the blocking pool; the caller's token, when it has
  // one, still ends it, and so does a caller that stops waiting.
  auto ask = platform::own_thread::run<Result<std::vector<float>>>(
      rt.executor(), [text, options](const http::CancelToken& mine) mutable {
        if (options.cancel == nullptr) options.cancel = &mine;
        return ask_service(text, options);
      });
  auto asked = co_await std::move(ask);
  if (!asked) co_return std::unexpected(asked.error());
  if (asked->size() == kEmbeddingDimensions) co_return std::move(*asked);
  warn_wrong_length(asked->size());
  if (options.cancel && options.cancel->cancelled()) co_return fail("cancelled");
  auto embed_here = onnx_embed::embed(std::move(text));
  auto local = co_await std::move(embed_here);
  co_return local;
}

asio::awaitable<std::optional<std::vector<float>>> embed_text(std::string text, EmbedOptions options) {
  auto why = embed_text_why(std::move(text), std::move(options));
  auto r = co_await std::move(why);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

Result<std::vector<float>> embed_text_blocking(const std::string& text, const EmbedOptions& options) {
  // The request runs on this thread, not on the blocking pool, so callers that already hold a pool
  // thread never wait for another one; the in-process embedder runs on a thread of its own.
  auto asked = ask_service(text, options);
  if (!asked || asked->size() == kEmbeddingDimensions) return asked;
  warn_wrong_length(asked->size());
  if (options.cancel && options.cancel->cancelled()) return fail("cancelled");
  return asio::co_spawn(platform::shared_runtime().executor(), onnx_embed::embed(text), asio::use_future).get();
}

std::vector<float> json_numbers_to_f32(const nlohmann::json& elements) {
  std::vector<float> out;
  if (!elements.is_array()) return out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    if (e.is_number_unsigned()) out.push_back(static_cast<float>(static_cast<double>(e.get<std::uint64_t>())));
    else if (e.is_number_integer()) out.push_back(static_cast<float>(static_cast<double>(e.get<std::int64_t>())));
    else if (e.is_number_float()) out.push_back(static_cast<float>(e.get<double>()));
  }
  return out;
}

std::vector<float> blob_to_embedding(std::span<const std::uint8_t> blob) { return records::floats_from_blob(blob); }

std::vector<std::uint8_t> embedding_to_blob(std::span<const float> v) { return records::floats_to_blob(v); }

std::string embedding_to_json_text(std::span<const float> v) {
  std::string out;
  records::JsonWriter w(out);
  w.begin_array();
  for (float x : v) w.f32(x);
  w.end_array();
  return out;
}

float cosine_similarity(std::span<const float> a, std::span<const float> b) { return records::cosine_similarity(a, b); }

asio::awaitable<std::pair<std::optional<std::vector<float>>, std::optional<std::vector<float>>>> pair_similarity(
    std::string a, std::string b) {
  using namespace asio::experimental::awaitable_operators;
  auto first = embed_text(std::move(a));
  auto second = embed_text(std::move(b));
  auto both = std::move(first) && std::move(second);
  auto vectors = co_await std::move(both);
  co_return std::make_pair(std::move(std::get<0>(vectors)), std::move(std::get<1>(vectors)));
}

namespace detail {
void reset_length_warning_for_tests() { g_length_warned = false; }
}  // namespace detail

}  // namespace zembra::intent_memory
