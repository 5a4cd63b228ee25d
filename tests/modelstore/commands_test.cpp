// The model commands through the command dispatcher, against the real model server.
#include <gtest/gtest.h>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "llm/required_models.h"
#include "support/model_server_fixture.h"
#include "support/test_env.h"

namespace zembra::test {
namespace {

TEST(ModelCommands, DownloadBootstrapModelPullsAndRefusesASecondPullAtOnce) {
  TempDir store;
  StandInRegistry registry;
  registry.publish("qwen2.5", "3b", {StandInRegistry::layer(tiny_gguf(), "application/vnd.ollama.image.model")});
  ModelServerProcess server(store.path(), registry.base_url());
  ScopedEnv host("OLLAMA_HOST", server.base_url());

  DispatchHarness h;
  main::register_all_commands(h.d());
  auto lock = std::make_shared<llm::model_manager::ModelPullLock>();
  h.state.manage(lock);

  EXPECT_EQ(h.call("download_bootstrap_model", R"({"model":"qwen2.5:3b"})"), "null");
  auto progress = h.events.payloads("model-download-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["status"], "Connecting…");
  EXPECT_EQ(progress.back()["done"], true);
  EXPECT_EQ(llm::model_manager::list_installed_models(), std::vector<std::string>{"qwen2.5:3b"});

  // The test shares this lock with the command and plays the holder of a running pull. The flag
  // must be cleared again below, or the next call would get the same refusal and not the
  // registry's answer.
  lock->flag()->store(true);
  EXPECT_EQ(h.call("download_bootstrap_model", R"({"model":"qwen2.5:3b"})"),
            "ERR:A model pull is already in progress. Please wait.");
  lock->flag()->store(false);
  EXPECT_EQ(h.call("download_bootstrap_model", R"({"model":"nothere"})"),
            "ERR:OLLAMA_PULL_ERR: pull model manifest: file does not exist");
}

TEST(ModelCommands, ListAndDeleteAgainstTheRealServer) {
  TempDir store;
  StandInRegistry registry;
  const std::string weights = tiny_gguf();
  registry.publish("qwen2.5", "3b", {StandInRegistry::layer(weights, "application/vnd.ollama.image.model")});
  ModelServerProcess server(store.path(), registry.base_url());
  ScopedEnv host("OLLAMA_HOST", server.base_url());
  DispatchHarness h;
  main::register_all_commands(h.d());

  EXPECT_EQ(h.call("list_local_models", "{}"), "[]");
  // This pull goes straight to the server, so the listing does not depend on the download command.
  ASSERT_EQ(server.pull("qwen2.5:3b").back()["status"], "success");
  const auto listed = nlohmann::json::parse(h.call("list_local_models", "{}"));
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "qwen2.5:3b");
  // The size may count more than the weights, so it is checked as a lower bound.
  EXPECT_GE(listed[0]["size_bytes"].get<uint64_t>(), weights.size());
  // A tiny model comes close to 0 GB, and the member must still be a JSON float and not an
  // integer.
  EXPECT_TRUE(listed[0]["size_gb"].is_number_float());
  EXPECT_FALSE(listed[0]["modified_at"].get<std::string>().empty());

  EXPECT_EQ(h.call("delete_local_model", R"({"name":"qwen2.5:3b"})"), "null");
  EXPECT_EQ(h.call("list_local_models", "{}"), "[]");
  EXPECT_EQ(h.call("delete_local_model", R"({"name":"qwen2.5:3b"})"), "null");  // no longer held: 404
}

}  // namespace
}  // namespace zembra::test
