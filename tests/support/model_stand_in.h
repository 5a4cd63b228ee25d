#pragma once
// One loopback stand-in playing both model servers of a program under test (point LLAMA_SERVER_URL,
// LLAMA_SERVER_HOST and OLLAMA_HOST at url()): llama-server's health, its streamed chat answers, the
// summariser's and the fact extractor's one-shot answers told apart by their system prompts, and
// 384-float embeddings on /api/embed (a text set with embed() gets its vector, any other a unit vector
// fixed by its hash, so different texts lie far apart). Every streamed request body is kept.
//
//   test::ModelStandIn models;
//   models.answer({"Hello", " there"}, 100ms);       // each streamed answer: two pieces, 100 ms apart
//   models.summary("The user planned the budget.");  // what the summariser says
//   Program p({.env = models.env()});
//   ... models.streamed()  // the bodies of the streamed chat requests, in arrival order
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stub_server.h"

namespace zembra::test {

class ModelStandIn {
 public:
  ModelStandIn();

  std::string url() const { return server_.url(); }
  // The program's variables for both model servers, pointed here.
  std::vector<std::pair<std::string, std::string>> env() const;

  void answer(std::vector<std::string> pieces, std::chrono::milliseconds piece_delay = std::chrono::milliseconds(0));
  void summary(std::string text);
  void embed(const std::string& text, std::vector<float> vector);

  // The bodies of the streamed chat requests so far, in arrival order.
  std::vector<nlohmann::json> streamed() const;
  // The texts sent to /api/embed so far.
  std::vector<std::string> embedded() const;

  // 384 floats: a unit vector fixed by the text's hash.
  static std::vector<float> vector_of(const std::string& text);

  StubServer& server() { return server_; }

 private:
  StubReply chat(const StubRequest& r);
  StubReply embeddings(const StubRequest& r);

  mutable std::mutex mu_;
  std::vector<std::string> pieces_{"Noted."};
  std::chrono::milliseconds piece_delay_{0};
  std::string summary_ = "The user talked about nothing in particular.";
  std::vector<std::pair<std::string, std::vector<float>>> vectors_;
  std::vector<nlohmann::json> streamed_;
  std::vector<std::string> embedded_;
  StubServer server_;  // last: it goes first, before what its handlers use
};

}  // namespace zembra::test
