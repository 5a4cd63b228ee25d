// The product-quantisation commands through the real headless program: a generated folder of a few
// hundred chunks is indexed and embedded by the task queue (in-process tiny model), `pq_train` codes
// every chunk, and `pq_search` with the `embed_document` vector of one chunk's text finds that chunk first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <thread>

#include "support/desktop_program.h"
#include "support/program_database.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The steps build on each other: indexing queues the files, the finished tasks leave the vectors,
// training needs those vectors, and searching needs the trained codebook.
TEST(PqThroughTheProgram, TrainAfterIndexingThenSearchFindsTheChunkOfItsOwnText) {
  // Declared before the program, so both folders are removed only after it has been destroyed.
  test::TempDir home, folder;
  // 12 files of about 25 chunks each (paragraphs of generated words), and one file of a single sentence.
  const char* words[] = {"harbour", "ledger", "violet", "engine", "meadow", "copper", "signal", "orchard",
                         "granite", "lantern", "quartz", "saddle", "thunder", "willow", "ember", "falcon",
                         "garnet", "island", "juniper", "kettle", "marble", "nectar", "oyster", "pepper"};
  // A fixed seed keeps the generated text the same from run to run with the same standard library.
  std::mt19937 rng(9);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
  for (int f = 0; f < 12; ++f) {
    std::string text;
    // About 12 x 25 = 300 chunks in total, which leaves some room above the 256 embeddings that
    // training demands.
    for (int p = 0; p < 75; ++p) {
      for (int w = 0; w < 90; ++w) text += std::string(words[pick(rng)]) + (w == 89 ? ".\n\n" : " ");
    }
    test::write_file(folder / ("notes" + std::to_string(f) + ".txt"), text);
  }
  // None of these words is in the generated vocabulary, so no other chunk should lie close to this
  // one.
  const std::string planted = "The lighthouse keeper counts seventeen herons at dawn.";
  test::write_file(folder / "planted.txt", planted);

  // Both model server addresses point at free loopback ports, so a server that happens to run on
  // the machine cannot answer in place of the in-process model.
  test::Program program({.home = home.path(),
                         .env = {{"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())},
                                 {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}});
  auto [base, token] = program.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  // Status 0 with null means that no reply came. A body that is not JSON becomes a discarded value
  // instead of an exception, so polling can go on.
  auto call = [&](const std::string& command, const nlohmann::json& args, std::chrono::milliseconds timeout = 10s) {
    auto r = program.ipc(base, token, command, args.dump(), timeout);
    if (!r) return std::pair<int, nlohmann::json>{0, nullptr};
    return std::pair<int, nlohmann::json>{r->status, nlohmann::json::parse(r->body, nullptr, false)};
  };
  // Waits up to about 15 s for the commands to answer; if they never do, the checks below fail.
  for (int i = 0; i < 150 && call("config_get", {{"key", "probe"}}).first != 200; ++i) std::this_thread::sleep_for(100ms);

  // No codebook yet.
  auto [none_status, none] = call("pq_search", {{"query", std::vector<float>(384, 0.0f)}, {"topK", 3}});
  // The query has the right 384 dimensions, so the refusal is about the missing codebook and not
  // about the size.
  EXPECT_EQ(none_status, 400);
  EXPECT_EQ(none, "PQ_SEARCH: codebook not found \u2014 run pq_train first");

  auto [index_status, report] = call("vault_index_folder", {{"path", folder.path().string()}}, 120s);
  ASSERT_EQ(index_status, 200) << report;
  EXPECT_EQ(report, nlohmann::json::parse(R"({"queued":13,"skipped":0,"error":null})"));
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  bool embedded = false;
  // The index call returns once the files are queued. The embeddings exist only when all 13 tasks,
  // 12 notes and the planted file, are COMPLETED.
  while (!embedded && std::chrono::steady_clock::now() < deadline) {
    auto [s, done] = call("task_list", {{"statusFilter", "COMPLETED"}});
    embedded = s == 200 && done.size() == 13;
    if (!embedded) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(embedded) << call("task_list", nlohmann::json::object()).second.dump();

  auto [train_status, trained] = call("pq_train", nlohmann::json::object(), 300s);
  ASSERT_EQ(train_status, 200) << trained;
  ASSERT_TRUE(trained.is_string());
  std::size_t chunks = 0, codes = 0;
  // sscanf returns the number of values it converted, so 2 means that both counts were read.
  ASSERT_EQ(std::sscanf(trained.get<std::string>().c_str(), "PQ_TRAINED: %zu embeddings trained, %zu codes indexed.",
                        &chunks, &codes),
            2)
      << trained;
  EXPECT_GE(chunks, 256u);
  EXPECT_EQ(codes, chunks);

  auto [embed_status, vector] = call("embed_document", {{"text", planted}}, 60s);
  ASSERT_EQ(embed_status, 200) << vector;
  ASSERT_EQ(vector.size(), 384u);
  auto [search_status, hits] = call("pq_search", {{"query", vector}, {"topK", 5}}, 60s);
  ASSERT_EQ(search_status, 200) << hits;
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0]["content"], planted);
  EXPECT_TRUE(hits[0]["chunk_id"].is_number_integer());
  // Hits come nearest first; equal distances are allowed.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1]["distance"], hits[i]["distance"]);
  // The program has to be down before its database is opened from here.
  program.child->stop(10s);

  // Every chunk with a vector has exactly one code.
  test::ProgramDatabase database(home.path());
  db::DbPool pool = database.open();
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM pq_codes"))->as_int(), static_cast<std::int64_t>(codes));
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM vec_embeddings"))->as_int(), static_cast<std::int64_t>(codes));
  pool.close();
}

}  // namespace
}  // namespace zembra
