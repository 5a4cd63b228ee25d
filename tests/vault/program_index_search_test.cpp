// Folder indexing and vault search through the real headless program: the documents are indexed, the
// task queue embeds every chunk with the in-process embedder (tiny model), and a search for a planted
// sentence finds its file first; a folder of 3,000 files is indexed while other commands keep answering.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <future>

#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/program_database.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::Program;

// Replies may take long while indexing and embedding keep the program busy on a loaded machine.
constexpr auto kCallLimit = 60s;

test::ProgramOptions offline_servers(const fs::path& home) {
  // Both embedding servers closed: the in-process embedder answers.
  return {.home = home,
          .env = {{"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())},
                  {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())}}};
}

TEST(VaultThroughTheProgram, IndexedDocumentsAreEmbeddedAndThePlantedSentenceIsFoundFirst) {
  test::TempDir home, folder;
  const fs::path fixtures = test::build_dir() / "test-fixtures/documents";
  test::write_file(folder / "notes/groceries.txt", "Apples, bread, cheese and coffee for the weekend.");
  test::write_file(folder / "notes/meeting.md", "# Meeting\n\nThe budget review moved to Thursday afternoon.");
  fs::copy_file(fixtures / "paragraphs.docx", folder / "report.docx");
  fs::copy_file(fixtures / "three-pages.pdf", folder / "scan.pdf");
  const std::string planted = "The lighthouse keeper counts seventeen herons at dawn.";
  test::write_file(folder / "deep/inside/planted.txt", planted);

  std::int64_t chunks = 0;
  {
    Program program(offline_servers(home.path()));
    test::BridgeClient b(program, kCallLimit);
    ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
    auto [status, report] = b.call("vault_index_folder", {{"path", folder.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    EXPECT_EQ(report, nlohmann::json::parse(R"({"queued":5,"skipped":0,"error":null})"));
    ASSERT_TRUE(test::eventually([&] {
      auto [s, done] = b.call("task_list", {{"statusFilter", "COMPLETED"}});
      return s == 200 && done.size() == 5;
    }, 180s, 200ms)) << b.call("task_list").second.dump();

    auto [search_status, answer] = b.call("vault_search", {{"query", planted}}, 60s);
    ASSERT_EQ(search_status, 200) << answer;
    EXPECT_EQ(answer["keyword_only"], false);
    const auto hits = answer["hits"];
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0]["source_path"], (folder / "deep/inside/planted.txt").string());
    EXPECT_EQ(hits[0]["filename"], "planted.txt");
    EXPECT_EQ(hits[0]["content"], planted);
    EXPECT_TRUE(hits[0]["indexed_by_node_id"].is_string());
    EXPECT_FALSE(hits[0]["indexed_by_node_id"].get<std::string>().empty());
    program.child->stop(10s);
  }
  test::ProgramDatabase database(home.path());
  db::DbPool pool = database.open();
  chunks = (*pool.query_value("SELECT COUNT(*) FROM document_chunks"))->as_int();
  EXPECT_GE(chunks, 5);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM document_chunks c WHERE (SELECT COUNT(*) FROM vec_embeddings v "
                               "WHERE v.document_chunk_id = c.id) != 1"))
                ->as_int(),
            0);
  pool.close();
}

TEST(VaultThroughTheProgram, ThreeThousandFilesIndexWhileOtherCommandsAnswer) {
  constexpr int kFiles = 3000;
  test::TempDir home, folder;
  // Each note has a few paragraphs: the run then lasts several times as long as a command that has to open a
  // database connection of its own (a key derivation) takes on a busy machine.
  for (int i = 0; i < kFiles; ++i) {
    std::string text = "Generated note number " + std::to_string(i) + " about topic " + std::to_string(i * 7919 % 1000) + ".\n";
    for (int p = 0; p < 12; ++p)
      text += "Paragraph " + std::to_string(p) + " of note " + std::to_string(i) +
              " lists the harbour's moorings, the tide tables and the ferry times for week " +
              std::to_string((i + p) % 52) + ".\n\n";
    test::write_file(folder / ("batch" + std::to_string(i % 30)) / ("file" + std::to_string(i) + ".txt"), text);
  }
  test::write_file(folder / "ignored.bin", "not indexed");

  Program program(offline_servers(home.path()));
  test::BridgeClient b(program, kCallLimit);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  ASSERT_EQ(b.call("config_get", {{"key", "probe"}}).first, 200);
  test::EventStream stream(b.base, b.token);
  // Every per-file event is counted below: the stream must be taken on before the run starts.
  ASSERT_TRUE(stream.wait_connected(30s)) << "the event stream did not attach";

  std::atomic<bool> replied{false};
  auto indexing = std::async(std::launch::async, [&] {
    auto r = b.call("vault_index_folder", {{"path", folder.path().string()}}, 600s);
    replied = true;
    return r;
  });
  // Progress events arrive while the run goes on, and other commands answer before its reply: asked one after
  // the other from the first progress event until the run replies.
  auto progress = stream.wait_for([](const auto& e) { return e.name == "vault-indexing" && e.data["done"] == false; }, 120s);
  ASSERT_TRUE(progress) << "no progress event";
  int answered_during_run = 0;
  while (!replied.load()) {
    auto [list_status, list] = b.call("task_list", {{"statusFilter", "RUNNING"}}, kCallLimit);
    ASSERT_EQ(list_status, 200) << list;
    if (!replied.load()) ++answered_during_run;
  }
  EXPECT_GE(answered_during_run, 1) << "no command was answered while the run went on";

  auto [status, report] = indexing.get();
  ASSERT_EQ(status, 200) << report;
  EXPECT_EQ(report, nlohmann::json::parse(R"({"queued":3000,"skipped":1,"error":null})"));
  auto last = stream.wait_for([](const auto& e) { return e.name == "vault-indexing" && e.data["done"] == true; }, 30s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data["queued"], kFiles);
  EXPECT_EQ(last->data["failed"], nlohmann::json::array());
  std::size_t per_file = 0;
  for (const auto& e : stream.events())
    if (e.name == "vault-indexing" && e.data["done"] == false) ++per_file;
  EXPECT_EQ(per_file, static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace zembra
