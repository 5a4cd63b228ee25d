// Grounded answers through the real headless program: PIN set and the vault unlocked, a folder indexed
// with vault_index_folder, the real llama-server with the tiny model answering, and a loopback stand-in
// for the embedding service. A question about "my documents" cites the indexed file, an inventory
// question is answered from the vault's counts, and a Chat question asked twice comes from the cache.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/model_stand_in.h"
#include "support/program_database.h"
#include "support/stub_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// A unit vector of 384 floats fixed by the text's hash: equal texts, equal vectors; others far apart.
json vector_of(const std::string& text) { return test::ModelStandIn::vector_of(text); }

TEST(GroundingThroughTheProgram, CitesTheIndexedFileAnswersTheInventoryAndRepeatsFromTheCache) {
  test::TinyLlamaServer llama;
  ASSERT_TRUE(llama.wait_healthy()) << llama.log();
  test::StubServer embed;
  embed.on_call("POST", "/api/embed", [](const test::StubRequest& r) {
    const json body = json::parse(r.body, nullptr, false);
    json vectors = json::array();
    const json& input = body.is_object() && body.contains("input") ? body["input"] : json("");
    if (input.is_array())
      for (const auto& t : input) vectors.push_back(vector_of(t.is_string() ? t.get<std::string>() : t.dump()));
    else
      vectors.push_back(vector_of(input.is_string() ? input.get<std::string>() : input.dump()));
    return test::StubReply{.body = json{{"model", "nomic-embed-text"}, {"embeddings", vectors}}.dump()};
  });

  test::TempDir home, folder;
  const std::string planted = "Find the lighthouse keeper herons in my documents: seventeen of them at dawn.";
  test::write_file(folder / "birds/herons.txt", planted);
  test::write_file(folder / "groceries.txt", "Apples, bread, cheese and coffee for the weekend.");

  std::string chat_answer;
  {
    test::Program program({.home = home.path(),
                           .env = {{"LLAMA_SERVER_URL", llama.url()},
                                   {"LLAMA_SERVER_HOST", llama.url()},
                                   {"OLLAMA_HOST", embed.url()}}});
    test::BridgeClient b(program);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
    ASSERT_EQ(b.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
    auto [status, report] = b.call("vault_index_folder", {{"path", folder.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(test::eventually([&] {
      auto [s, done] = b.call("task_list", {{"statusFilter", "COMPLETED"}}, 20s);
      return s == 200 && done.size() == 2;
    }, 180s, 200ms));

    // A question naming "my documents": retrieval, generation by the tiny model, the file cited.
    auto [s1, r1] = b.call("submit_query", {{"text", "find the lighthouse keeper herons in my documents"},
                                            {"sessionId", "e2e-1"}}, 120s);
    ASSERT_EQ(s1, 200) << r1;
    const json reply = json::parse(r1.get<std::string>());
    ASSERT_FALSE(reply["citations"].empty()) << reply;
    // Vault citations come in ascending chunk id: the planted file is among them.
    json c;
    for (const auto& cited : reply["citations"])
      if (cited["filename"] == "herons.txt") c = cited;
    ASSERT_TRUE(c.is_object()) << reply;
    EXPECT_EQ(c["source_path"], (folder / "birds/herons.txt").string());
    EXPECT_TRUE(c["indexed_by_node_id"].is_string());
    EXPECT_TRUE(c["chunk_id"].is_number_integer());
    EXPECT_EQ(reply["session_id"], "e2e-1");

    // The inventory, from the vault's own counts.
    auto [s2, r2] = b.call("submit_query", {{"text", "how many documents do I have"}, {"sessionId", "e2e-1"}}, 60s);
    ASSERT_EQ(s2, 200) << r2;
    const json inventory = json::parse(r2.get<std::string>());
    EXPECT_EQ(inventory["citations"], json::array());
    EXPECT_TRUE(inventory["response"].get<std::string>().starts_with("Your vault contains **2 documents**:\n\n- **"))
        << inventory;

    // The same Chat question twice: the second answer is the first, from the cache.
    auto [s3, r3] = b.call("submit_query", {{"text", "tell me a joke about herons"}, {"sessionId", "e2e-2"}}, 120s);
    ASSERT_EQ(s3, 200) << r3;
    chat_answer = json::parse(r3.get<std::string>())["response"];
    // The store is a task of its own: wait until the entry is there.
    ASSERT_TRUE(test::eventually([&] {
      auto [s, again] = b.call("submit_query", {{"text", "tell me a joke about herons"}, {"sessionId", "e2e-2"}}, 60s);
      return s == 200 && again.get<std::string>() == json({{"citations", json::array()}, {"response", chat_answer}}).dump();
    }, 30s, 200ms));
    program.child->stop(10s);
  }
  test::ProgramDatabase database(home.path());
  db::DbPool pool = database.open();
  EXPECT_GE((*pool.query_value("SELECT COUNT(*) FROM traces WHERE session_id = 'e2e-2' AND status = 'CACHE_HIT'"))
                ->as_int(),
            1);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM traces WHERE intent = 'GROUND_TRUTH' AND status = 'COMPLETED'"))
                ->as_int(),
            1);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM semantic_cache"))->as_int(), 1);
  pool.close();
}

}  // namespace
}  // namespace zembra
