// llama-server's health, warm-up and slots operations, against the real server and stand-ins.
#include "llm/llama_api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/stub_server.h"
#include "support/tiny_llama_server.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = llm::llama_api;

// A slot is busy when "is_processing" is the JSON value true. The string "true", the number 1, a
// missing key and an element that is no object all count as not busy. A body that is not an array
// gives "?", which keeps unknown apart from "0".
TEST(LlamaApi, CountingBusySlots) {
  struct Case {
    const char* body;
    const char* busy;
  };
  const Case cases[] = {
      {R"([{"id":0,"is_processing":false}])", "0"},
      {R"([{"is_processing":true},{"is_processing":true},{"is_processing":false}])", "2"},
      {R"([{"is_processing":"true"},{"is_processing":1},{},5])", "0"},
      {"[]", "0"},
      {R"({"error":{"message":"This server does not support slots endpoint."}})", "?"},
      {"Not Found", "?"},
      {"", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(api::count_busy_slots(c.body), c.busy) << c.body;
}

// Compares the exact text, key order included. A limit of one token keeps generation minimal, so
// the request mostly makes the server process the prompt, and "cache_prompt" asks it to keep the
// result.
TEST(LlamaApi, WarmUpBody) {
  const auto messages = api::with_system_message("sys", {{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(
      api::warm_up_body(messages).dump(),
      R"({"messages":[{"role":"system","content":"sys"},{"content":"hi","role":"user"}],"temperature":0,)"
      R"("max_tokens":1,"cache_prompt":true,"stream":false})");
}

TEST(LlamaApi, AgainstTheRealServer) {
  test::TinyLlamaServer server;
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  EXPECT_TRUE(api::is_healthy(server.url(), 3s));
  EXPECT_EQ(api::busy_slots(server.url(), 2s), "0");
  // An empty conversation leaves the system message as the whole prompt.
  EXPECT_TRUE(api::warm_up(server.url(), api::with_system_message("You are kind.", {}), 120s));
  server.stop();
  // A stopped server is reported as not healthy and its slots as "?" instead of "0".
  EXPECT_FALSE(api::is_healthy(server.url(), 3s));
  EXPECT_EQ(api::busy_slots(server.url(), 2s), "?");
}

TEST(LlamaApi, NonSuccessStatusesAreNotHealthyNorWarm) {
  test::StubServer s;
  s.on("GET", "/health", {.status = 503, .body = R"({"error":{"message":"Loading model"}})"});
  s.on("POST", "/v1/chat/completions", {.status = 500, .body = "boom"});
  // Slots are judged by the body alone, so one busy slot is counted even under status 501, while
  // health and warm-up depend on the status.
  s.on("GET", "/slots", {.status = 501, .body = R"([{"is_processing":true}])"});  // read whatever the status
  EXPECT_FALSE(api::is_healthy(s.url(), 3s));
  EXPECT_FALSE(api::warm_up(s.url(), json::array(), 5s));
  EXPECT_EQ(api::busy_slots(s.url(), 2s), "1");
}

}  // namespace
