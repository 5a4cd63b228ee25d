// The Brave Search key: the command's store-then-swap on a real database, the start-up step, and the
// Orchestrator's start-up line.
#include <gtest/gtest.h>

#include "config/sealing.h"
#include "config/store.h"
#include "db/db_fixture.h"
#include "orchestrator/search_key.h"
#include "platform/log.h"
#include "support/run_task.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh database and an orchestrator built without a key, so it starts in keyless
// search. The lines logged while it was built are kept apart from those a test captures later.
class SearchKeyTest : public test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    web_search::Settings s;
    // The start line names only the host of the first entry, without scheme, port or path. Two
    // entries also let a later test see that the list survives a key change.
    s.searxng_instances = {"https://searx.example.org:8443/base", "http://127.0.0.1:1"};
    s.clock = &clock_;
    log::Capture logs;
    orch_ = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(),
                                                   orchestrator::new_orchestrator(std::nullopt, std::nullopt, s).value());
    start_lines_ = logs.records();
  }
  void TearDown() override {
    // One test closes the pool itself, hence the check.
    if (pool_.valid() && !pool_.is_closed()) pool_.close();
  }
  std::optional<std::string> brave_key() {
    const auto& mode = orch_->value.search_client.mode;
    if (const auto* b = std::get_if<web_search::BraveMode>(&mode)) return b->key;
    return std::nullopt;
  }
  // Reads the column directly, so a sealed value shows as stored, while config::read_config_value
  // returns the opened text.
  std::string raw_row() {
    auto v = pool_.query_value("SELECT value FROM config WHERE key = 'brave_api_key'");
    return v && *v ? (*v)->as_text() : "(none)";
  }

  db::DbPool pool_;
  // Declared before orch_, whose settings point to it, so it is destroyed after that handle.
  platform::ManualClock clock_;
  orchestrator::OrchestratorHandle orch_;
  std::vector<log::Record> start_lines_;
};

TEST_F(SearchKeyTest, StartLineNamesTheDefaultInstance) {
  ASSERT_EQ(start_lines_.size(), 1u);
  EXPECT_EQ(start_lines_[0].message,
            "[Orchestrator] BRAVE_API_KEY not set — using SearXNG (searx.example.org) for free private web search");
  EXPECT_EQ(start_lines_[0].level, log::Level::Info);
  // With a key as the second argument the start line is left out.
  log::Capture logs;
  (void)orchestrator::new_orchestrator(std::nullopt, std::string("k"), web_search::Settings{});
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(SearchKeyTest, StoredSealedAndPutIntoEffect) {
  log::Capture logs;
  auto old_limiter = orch_->value.search_client.search_limiter;
  // The blanks around the key must survive: it is neither trimmed on storing nor on use.
  ASSERT_TRUE(test::run_task(orchestrator::set_brave_api_key(orch_, pool_, " k 1 ")));
  EXPECT_EQ(brave_key(), " k 1 ");
  EXPECT_TRUE(raw_row().starts_with("ENC:")) << "sealed under the vault key";
  EXPECT_EQ(config::read_config_value(pool_, "brave_api_key").value(), " k 1 ");
  EXPECT_NE(orch_->value.search_client.search_limiter, old_limiter);
  EXPECT_EQ(orch_->value.search_client.http_client->settings.searxng_instances.size(), 2u) << "settings kept";

  // The same key again: a new client with full quotas.
  ASSERT_TRUE(orch_->value.search_client.search_limiter->try_acquire());
  ASSERT_TRUE(test::run_task(orchestrator::set_brave_api_key(orch_, pool_, " k 1 ")));
  // The first permit was taken before the key was set again, and clock_ was not moved, so this
  // success comes from the new client's limiter.
  EXPECT_TRUE(orch_->value.search_client.search_limiter->try_acquire());

  // "" stores "" and switches to keyless search.
  ASSERT_TRUE(test::run_task(orchestrator::set_brave_api_key(orch_, pool_, "")));
  EXPECT_EQ(brave_key(), std::nullopt);
  EXPECT_EQ(config::read_config_value(pool_, "brave_api_key").value(), "");
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("k 1"), std::string::npos) << r.message;
}

TEST_F(SearchKeyTest, DatabaseFailureLeavesTheClient) {
  // The store step fails, and since the swap comes after it, the orchestrator stays keyless.
  pool_.close();
  auto r = test::run_task(orchestrator::set_brave_api_key(orch_, pool_, "new"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(brave_key(), std::nullopt);
}

TEST_F(SearchKeyTest, StartUpStep) {
  auto apply = [&] { test::run_task(orchestrator::apply_stored_search_key(orch_, pool_)); };
  log::Capture logs;
  apply();  // no row
  EXPECT_EQ(brave_key(), std::nullopt);
  // An empty stored value acts like a missing row: no key and no log line.
  ASSERT_TRUE(config::write_config_value(pool_, "brave_api_key", ""));
  apply();
  EXPECT_EQ(brave_key(), std::nullopt);
  EXPECT_TRUE(logs.records().empty());

  // The row carries the sealed prefix but cannot be opened. The step goes on without a key and
  // logs one warning.
  ASSERT_TRUE(pool_.execute("UPDATE config SET value = 'ENC:00ff' WHERE key = 'brave_api_key'"));
  apply();
  EXPECT_EQ(brave_key(), std::nullopt);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Warn);

  // Writing replaces the unreadable row, and the same orchestrator then picks the key up.
  ASSERT_TRUE(config::write_config_value(pool_, "brave_api_key", "stored key"));
  apply();
  EXPECT_EQ(brave_key(), "stored key");
}

}  // namespace
}  // namespace zembra
