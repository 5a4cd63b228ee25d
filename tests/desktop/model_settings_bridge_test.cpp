// The model and context-window settings through the real bridge of the running program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/tiny_llama_server.h"

using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::Program;

TEST(ModelSettingsThroughTheBridge, StoredChoicesShowAtOnceAndErrorsArePlainTexts) {
  // A closed port of its own: the watchdog starts our model server there after a while, and other tests
  // rely on the default closed port staying closed.
  Program p({.env = {{"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(zembra::test::free_loopback_port())}}});
  BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";

  // The model server is not running (the test points the program at a closed port). Asked first: the
  // watchdog starts our own model server on that port a little later.
  const auto [list_status, list_body] = b.send("list_local_models", json::object());
  EXPECT_EQ(list_status, 400);
  EXPECT_TRUE(zembra::platform::http::is_connect_error(zembra::Error(json::parse(list_body).get<std::string>())))
      << list_body;

  const auto [ready_status, ready_body] = b.send("check_system_readiness", json::object());
  ASSERT_EQ(ready_status, 200) << ready_body;
  const json ready = json::parse(ready_body);
  EXPECT_EQ(ready.size(), 8u);
  EXPECT_EQ(ready["bootstrap_model_ready"], false);

  EXPECT_EQ(b.send("set_active_model", {{"model", "llama3.1:8b"}}), std::make_pair(200, std::string("null")));
  const json active = json::parse(b.send("get_active_model", json::object()).second);
  EXPECT_EQ(active["active"], "llama3.1:8b");
  EXPECT_EQ(active["override"], "llama3.1:8b");
  EXPECT_TRUE(active["tier_default"] == "llama3.1:8b" || active["tier_default"] == "qwen2.5:3b") << active;

  EXPECT_EQ(b.send("set_context_window", {{"value", " 32768\n"}}), std::make_pair(200, std::string("32768")));
  EXPECT_EQ(b.send("set_context_window", {{"value", "4096"}}),
            std::make_pair(400, json("Window size 4096 is not offered.").dump()));
  EXPECT_EQ(b.send("set_context_window", {{"value", "Auto"}}), std::make_pair(400, json("Not a window size: Auto").dump()));
  // The reading queues behind the llama-server checks the changes started: neither finds a model file, and
  // each gives up after its model-file look-up (five tries 3 s apart).
  const auto [status, body] = b.send("get_context_window", json::object(), std::chrono::seconds(90));
  ASSERT_EQ(status, 200) << body;
  const json window = json::parse(body);
  EXPECT_EQ(window["running"], nullptr);  // neither launch found a model file
  EXPECT_EQ(window["setting"], "32768");
  EXPECT_EQ(window["effective"], 32768);
  EXPECT_EQ(window["model"], "llama3.1:8b");
  EXPECT_EQ(window["choices"][2], json({{"size", 32768}, {"kv_mb", 4096}}));
}
