/*
 * Plays a model server over HTTP for tests, with fixed replies to the health, tag and slot probes
 * and computed ones to chat and embedding requests. A test sets the answers through answer(),
 * summary() and embed(); the POST handlers read them as a request comes in, so a change counts
 * from the next request on. The handlers also log what they receive, for streamed() and embedded()
 * to copy out. One mutex guards these settings and logs.
 */
#include "support/model_stand_in.h"

#include <cmath>

#include "util/blake3.h"

namespace zembra::test {
namespace {

using nlohmann::json;

// Matched as a prefix in chat(); a summariser prompt that opens otherwise would get "[]" instead
// of the summary.
constexpr std::string_view kSummariserStart = "You are a concise summariser.";

std::string one_shot(const std::string& content) {
  return json{{"choices", json::array({json{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

// One server-sent event: the blank line ends it, and dump() escapes newlines inside the piece, so
// the JSON stays on one data line.
std::string stream_piece(const std::string& piece) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", piece}}}}})}}.dump() + "\n\n";
}

}  // namespace

ModelStandIn::ModelStandIn() {
  server_.on("GET", "/health", {.body = R"({"status":"ok"})"});
  server_.on("GET", "/api/tags", {.body = R"({"models":[]})"});
  server_.on("GET", "/slots", {.body = "[]"});
  server_.on_call("POST", "/v1/chat/completions", [this](const StubRequest& r) { return chat(r); });
  server_.on_call("POST", "/api/embed", [this](const StubRequest& r) { return embeddings(r); });
}

std::vector<std::pair<std::string, std::string>> ModelStandIn::env() const {
  return {{"LLAMA_SERVER_URL", url()}, {"LLAMA_SERVER_HOST", url()}, {"OLLAMA_HOST", url()}};
}

void ModelStandIn::answer(std::vector<std::string> pieces, std::chrono::milliseconds piece_delay) {
  std::lock_guard lock(mu_);
  pieces_ = std::move(pieces);
  piece_delay_ = piece_delay;
}

void ModelStandIn::summary(std::string text) {
  std::lock_guard lock(mu_);
  summary_ = std::move(text);
}

void ModelStandIn::embed(const std::string& text, std::vector<float> vector) {
  std::lock_guard lock(mu_);
  vectors_.emplace_back(text, std::move(vector));
}

std::vector<json> ModelStandIn::streamed() const {
  std::lock_guard lock(mu_);
  return streamed_;
}

std::vector<std::string> ModelStandIn::embedded() const {
  std::lock_guard lock(mu_);
  return embedded_;
}

// Reads 8 groups of 4 hex digits as indices modulo 384: "ffff" is 65535 and lands on 255. Groups
// that share an index add up, so the norm is never zero; with 8 distinct indices each of those
// entries becomes 1/sqrt(8), about 0.354.
std::vector<float> ModelStandIn::vector_of(const std::string& text) {
  const std::string h = util::blake3_hex(text);
  std::vector<float> v(384, 0.0f);
  for (int i = 0; i < 8; ++i) v[static_cast<std::size_t>(std::stoi(h.substr(i * 4, 4), nullptr, 16) % 384)] += 1.0f;
  float norm = 0;
  for (float x : v) norm += x * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

StubReply ModelStandIn::chat(const StubRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return {.status = 400, .body = R"({"error":"not JSON"})"};
  std::lock_guard lock(mu_);
  if (body.value("stream", false)) {
    streamed_.push_back(body);
    StubReply reply{.content_type = "text/event-stream", .chunk_delay = piece_delay_};
    for (const auto& p : pieces_) reply.chunks.push_back(stream_piece(p));
    reply.chunks.push_back("data: [DONE]\n\n");
    return reply;
  }
  std::string system;
  if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty() &&
      body["messages"][0].value("role", "") == "system" && body["messages"][0]["content"].is_string())
    system = body["messages"][0]["content"].get<std::string>();
  // The summariser gets its sentence; the fact extractor (and any other one-shot request) no facts.
  return {.body = one_shot(system.starts_with(kSummariserStart) ? summary_ : "[]")};
}

StubReply ModelStandIn::embeddings(const StubRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  // A missing input counts as one empty text, so the reply still has one vector; an empty array
  // gives none.
  const json input = body.is_object() && body.contains("input") ? body["input"] : json("");
  std::vector<std::string> texts;
  if (input.is_array()) {
    for (const auto& t : input) texts.push_back(t.is_string() ? t.get<std::string>() : t.dump());
  } else {
    texts.push_back(input.is_string() ? input.get<std::string>() : input.dump());
  }
  json vectors = json::array();
  std::lock_guard lock(mu_);
  for (const auto& t : texts) {
    embedded_.push_back(t);
    std::vector<float> v = vector_of(t);
    // No early exit: when a text was set twice, the later vector wins. It is sent as given,
    // without normalising.
    for (const auto& [text, set] : vectors_)
      if (text == t) v = set;
    vectors.push_back(v);
  }
  return {.body = json{{"model", "nomic-embed-text"}, {"embeddings", vectors}}.dump()};
}

}  // namespace zembra::test
