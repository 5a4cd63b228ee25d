#pragma once
// A loopback stand-in for an outside web service: listens on a free port of 127.0.0.1 (or of another
// loopback address given, e.g. one added in a private network namespace), records every
// request and answers from scripted replies per (method, path). Unscripted routes get 404 with the body
// "no stub for <METHOD> <path>". Slow replies wait before answering (and give up when the server stops);
// streamed replies send their chunks one by one with chunked transfer encoding.
//
//   zembra::test::StubServer s;
//   s.on("POST", "/v1/chat", {.status = 200, .body = R"({"ok":true})"});
//   ... base URL s.url() ...; s.requests()[0].body
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zembra::test {

struct StubRequest {
  std::string method{};
  std::string path{};    // without the query
  std::string query{}; // raw text after '?', "" when none
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

struct StubReply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::chrono::milliseconds delay{0};        // before the status line
  std::vector<std::string> chunks{};           // when not empty: streamed instead of `body`
  std::chrono::milliseconds chunk_delay{0};  // before each chunk after the first
};

class StubServer {
 public:
  explicit StubServer(std::string host = "127.0.0.1");
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  int port() const;
  std::string url() const;  // "http://<host>:<port>"

  // The same reply every time.
  void on(const std::string& method, const std::string& path, StubReply reply);
  // Replies in order; the last one repeats.
  void on_sequence(const std::string& method, const std::string& path, std::vector<StubReply> replies);
  // Computed from the request.
  void on_call(const std::string& method, const std::string& path, std::function<StubReply(const StubRequest&)> fn);

  std::vector<StubRequest> requests() const;
  std::size_t count(const std::string& path) const;
  // Waits until `n` requests to `path` arrived; returns the n-th or nullopt after `timeout`.
  std::optional<StubRequest> wait_for(const std::string& path, std::chrono::milliseconds timeout, std::size_t n = 1);
  void clear_requests();

  void stop();  // ends slow replies and closes the listener (also done by the destructor)

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Texts and their embedding vectors, served on POST /api/embed (the model server's route) of `server`:
// the vector set for the request's "input", or 404 with `unknown_body` for a text never set. Texts may be
// set while the server runs.
//
//   test::StubServer stub;
//   test::EmbeddingTable embeddings{stub};
//   embeddings.set("hello", std::vector<float>(384, 0.5f));
class EmbeddingTable {
 public:
  explicit EmbeddingTable(StubServer& server, std::string unknown_body = "{}");
  void set(const std::string& text, std::vector<float> vector);

 private:
  struct Texts;
  std::shared_ptr<Texts> texts_;
};

}  // namespace zembra::test
