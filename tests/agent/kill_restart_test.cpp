// Kill -9 in the middle of document embeddings, through the real headless program: the next start puts the
// interrupted tasks back and every task completes, every chunk with exactly one vector, no task row added
// or lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <set>

#include "support/desktop_program.h"
#include "support/program_database.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using test::Program;

// A reply may take long while the embeddings keep the program busy on a loaded machine.
constexpr auto kCallLimit = 60s;

// The tasks (those of one status when given); null when the list is refused.
nlohmann::json tasks(test::BridgeClient& b, const std::optional<std::string>& status = std::nullopt) {
  nlohmann::json args = nlohmann::json::object();
  if (status) args["statusFilter"] = *status;
  auto [code, list] = b.call("task_list", args);
  return code == 200 ? list : nullptr;
}

TEST(TaskQueueThroughTheProgram, KillDuringEmbeddingsThenRestartCompletesEveryTaskOnce) {
  constexpr int kDocs = 3, kChunks = 6;
  test::TempDir home;
  test::ProgramDatabase database(home.path());
  {
    db::DbPool pool = database.open();
    for (int d = 0; d < kDocs; ++d) {
      ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename) VALUES (?1, ?2)",
                               {"/vault/doc" + std::to_string(d) + ".txt", "doc" + std::to_string(d) + ".txt"}));
      const auto doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
      for (int c = 0; c < kChunks; ++c)
        ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)",
                                 {doc, "paragraph " + std::to_string(c) + " of document " + std::to_string(d), c}));
      ASSERT_TRUE(pool.execute("INSERT INTO task_queue (id, task_type, payload) VALUES (?1, 'EMBED_DOCUMENT', ?2)",
                               {"embed-" + std::to_string(d), std::to_string(doc)}));
    }
    pool.close();
  }

  // A slow model server: each chunk takes a while, so a task is RUNNING when the program is killed.
  test::StubServer server;
  std::vector<float> vec(384);
  for (std::size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<float>(i) / 384.0f;
  server.on("POST", "/api/embed", {.body = nlohmann::json{{"embeddings", {vec}}}.dump(), .delay = 400ms});
  const test::ProgramOptions options{
      .home = home.path(),
      .env = {{"OLLAMA_HOST", server.url()},
              {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}};

  std::set<std::string> interrupted;
  {
    Program first(options);
    test::BridgeClient b(first, kCallLimit);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    ASSERT_TRUE(test::eventually([&] {
      auto running = tasks(b, "RUNNING");
      if (!running.is_array() || running.empty() || server.count("/api/embed") < 2) return false;
      for (const auto& t : running) interrupted.insert(t["id"].get<std::string>());
      return true;
    }, 60s)) << "no task started";
    ASSERT_TRUE(first.child->signal(SIGKILL));
    first.child->wait();
  }
  ASSERT_FALSE(interrupted.empty());

  {
    Program second(options);
    test::BridgeClient b(second, kCallLimit);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    ASSERT_TRUE(test::eventually([&] {
      auto done = tasks(b, "COMPLETED");
      return done.is_array() && done.size() == kDocs;
    }, 120s)) << tasks(b).dump();
    auto all = tasks(b);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kDocs));
    for (const auto& t : all) {
      const std::string id = t["id"];
      EXPECT_EQ(t["status"], "COMPLETED") << id;
      // A task seen running at the kill is put back once; one that started in the moment between the
      // last look and the kill may have been put back too.
      if (interrupted.count(id)) {
        EXPECT_EQ(t["retry_count"], 1) << id;
      } else {
        EXPECT_LE(t["retry_count"].get<int>(), 1) << id;
      }
      EXPECT_EQ(t["step_index"], t["max_steps"]) << id;
      EXPECT_TRUE(t["error_msg"].is_null()) << id;
    }
    second.child->stop(10s);
  }

  db::DbPool pool = database.open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM task_queue"))->as_int(), kDocs);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM vec_embeddings"))->as_int(), kDocs * kChunks);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM document_chunks c WHERE (SELECT COUNT(*) FROM vec_embeddings v "
                               "WHERE v.document_chunk_id = c.id) != 1"))
                ->as_int(),
            0);
  pool.close();
}

}  // namespace
}  // namespace zembra
