// The intent memory through the real running program: the seeds planted at start-up through our model
// server, feedback, pair similarity and the learning metrics over the bridge; and with an embedding
// service that answers 768 floats, seeds still stored as 384-float vectors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "db/connection.h"
#include "db/database.h"
#include "db/pool.h"
#include "platform/credential_store.h"
#include "support/desktop_program.h"
#include "support/model_server_fixture.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using nlohmann::json;
using test::Program;
namespace fs = std::filesystem;

// Every log line of the program so far.
std::string program_log(const fs::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("zembra.log")) out += test::read_file(it->path());
  return out;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(IntentMemoryThroughTheBridge, SeedsFeedbackSimilarityAndMetrics) {
  test::ScopedEnv models("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string());
  test::TempDir store;
  test::ModelServerProcess server(store.path(), "http://127.0.0.1:1");
  Program p({.env = {{"OLLAMA_HOST", server.base_url()}}});
  test::BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  auto call = [&](const std::string& command, const json& args) { return b.send(command, args, std::chrono::seconds(20)); };

  // Feedback on a seed text succeeds once the start-up task has planted the seeds; each call records
  // its event whatever the outcome.
  int feedbacks = 0;
  std::pair<int, std::string> fb;
  for (int i = 0; i < 120; ++i) {
    fb = call("submit_message_feedback", {{"queryText", "how does inflation work?"}, {"positive", true}});
    ++feedbacks;
    if (fb.first == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_EQ(fb.first, 200) << fb.second;
  EXPECT_EQ(fb.second, "null");

  auto sim = call("query_pair_similarity", {{"a", "the quarterly sales report"}, {"b", "the quarterly sales report"}});
  ASSERT_EQ(sim.first, 200) << sim.second;
  EXPECT_NEAR(json::parse(sim.second).get<double>(), 1.0, 1e-6);

  auto regen = call("record_learning_event", {{"kind", "regenerate"}});
  EXPECT_EQ(regen, std::make_pair(200, std::string("null")));
  auto refused = call("record_learning_event", {{"kind", "thumb_up"}});
  EXPECT_EQ(refused.first, 400);
  EXPECT_EQ(json::parse(refused.second), "METRIC_KIND_INVALID: 'thumb_up' is not a frontend-recordable event");

  json metrics;
  for (int i = 0; i < 100; ++i) {
    metrics = json::parse(call("get_learning_metrics", json::object()).second);
    if (metrics["counts"]["thumb_up"] == feedbacks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(metrics["counts"]["regenerate"], 1);
  EXPECT_EQ(metrics["counts"]["thumb_up"], feedbacks);
  EXPECT_EQ(metrics["rates"]["thumbs_up_ratio"], 1.0);
  EXPECT_EQ(metrics["window_days"], 7);
}

TEST(IntentMemoryThroughTheBridge, AServiceWithLongerVectorsStillGivesStoredVectorsOf384Floats) {
  test::StubServer stub;
  json v = json::array();
  for (int i = 0; i < 768; ++i) v.push_back(0.001 * i);
  stub.on("POST", "/api/embed", {.body = json{{"embeddings", json::array({v})}}.dump()});
  test::TempDir home;
  {
    Program p({.home = home.path(), .env = {{"OLLAMA_HOST", stub.url()}}});
    ASSERT_FALSE(p.ui().first.empty());
    // Seeding ends with a pass that seeds every seed still missing; an earlier pass may have stopped part
    // way (the in-process model still loading) and been tried again.
    static const std::regex kSeedingDone(R"(\[intent_memory\] seeded [0-9]+ examples)");
    bool seeded = false;
    for (int i = 0; i < 600 && !seeded; ++i) {
      seeded = std::regex_search(program_log(home.path()), kSeedingDone);
      if (!seeded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(seeded) << program_log(home.path());
  }
  EXPECT_EQ(occurrences(program_log(home.path()), "returned 768 floats instead of 384"), 1u);
  EXPECT_GE(stub.count("/api/embed"), 68u);

  // The program has ended: open its database with the key it left in the file store.
  platform::set_credential_store(platform::make_file_credential_store(home.path() / ".config" / "zembra-ai"));
  auto conn = db::Connection::open((home.path() / ".local/share/com.zembra.desktop/zembra.db").string());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(db::connection_settings_sql(db::read_vault_key())));
  auto n = conn->query_value("SELECT COUNT(*) FROM intent_memory WHERE source = 'seed' AND length(embedding) = 1536");
  ASSERT_TRUE(n && *n) << (n ? "" : n.error().message);
  EXPECT_EQ((*n)->as_int(), 68);
  conn->close();
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace zembra
