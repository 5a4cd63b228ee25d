// The runtime's settings read from a real encrypted database through the configuration store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/sealing.h"
#include "config/store.h"
#include "db/db_fixture.h"
#include "llm/active_model.h"
#include "llm/inference.h"
#include "platform/events.h"
#include "support/stub_server.h"
#include "test_app.h"

namespace zembra {
namespace {
using nlohmann::json;

// Reads the model runtime's settings from a real encrypted database. The tests write rows with
// config_set and read them through settings_reader on the same pool: one follows the active model
// through its fallbacks, the other sends a chat request to a stub cloud service with a stored key.
// TearDown closes the pool even where a test has already done so, so close must bear a second
// call.
class RuntimeSettingsDb : public test::DbTest {
 protected:
  void SetUp() override { pool_ = std::make_shared<db::DbPool>(open()); }
  void TearDown() override { pool_->close(); }
  std::shared_ptr<db::DbPool> pool_;
};

TEST_F(RuntimeSettingsDb, ActiveModelForTheApp) {
  const std::string fallback = llm::model_manager::default_chat_model(std::nullopt);
  EXPECT_EQ(llm::model_manager::active_chat_model_for_app(nullptr), fallback);  // no store registered yet
  // One reader serves all the checks below, so it has to look the value up again on each call and
  // not keep the first answer.
  const llm::SettingsReader reader = config::settings_reader(*pool_);
  const llm::SettingsReader* state = &reader;
  EXPECT_EQ(llm::model_manager::active_chat_model_for_app(state), fallback);  // no row
  ASSERT_TRUE(config::config_set(*pool_, "active_chat_model", "mistral:7b"));
  EXPECT_EQ(llm::model_manager::active_chat_model_for_app(state), "mistral:7b");
  ASSERT_TRUE(config::config_set(*pool_, "active_chat_model", ""));
  EXPECT_EQ(llm::model_manager::active_chat_model_for_app(state), "");  // stored empty text is used as stored
  pool_->close();
  EXPECT_EQ(llm::model_manager::active_chat_model_for_app(state), fallback);  // a failing read is no value
}

TEST_F(RuntimeSettingsDb, CloudRouteUsesTheSealedKeyOpened) {
  test::StubServer svc;
  // The braces build {"choices":[{"message":{"content":"from the cloud"}}]}: one choice in an
  // array.
  svc.on("POST", "/chat/completions",
         {.body = json{{"choices", {{{"message", {{"content", "from the cloud"}}}}}}}.dump()});
  const std::string key = "sk-live-abcdefghijklmnop";
  ASSERT_TRUE(config::config_set(*pool_, "chat_provider", "openai_compat"));
  // The base URL ends in a slash on purpose: the stub's route is "/chat/completions", so the join
  // must not double it.
  ASSERT_TRUE(config::config_set(*pool_, "chat_api_base_url", svc.url() + "/"));
  ASSERT_TRUE(config::config_set(*pool_, "chat_api_key", key));
  // This query goes past the configuration store to see the text as it is stored.
  auto raw = pool_->query_value("SELECT value FROM config WHERE key = ?1", {std::string("chat_api_key")});
  ASSERT_TRUE(raw && *raw);
  EXPECT_TRUE(config::is_sealed((*raw)->as_text()));  // sealed at rest

  platform::RecordingEventSink sink;
  auto answer = llm::inference::chat_completion(test::test_app(&sink), config::settings_reader(*pool_), "s1",
                                                "qwen2.5:3b", "sys", {{{"role", "user"}, {"content", "hi"}}},
                                                std::nullopt, 64);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "from the cloud");
  const auto req = svc.requests().at(0);
  // The request carries the plain key, although the row read above holds the sealed form.
  EXPECT_EQ(req.header("Authorization"), "Bearer " + key);
  EXPECT_EQ(json::parse(req.body)["model"], "qwen2.5:3b");
}

}  // namespace
}  // namespace zembra
