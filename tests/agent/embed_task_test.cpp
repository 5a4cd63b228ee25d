// The document-embedding task with its three backends: a loopback stand-in for the model server's
// /api/embed, the real llama-server with the tiny model, and the real ONNX Runtime with the tiny sentence
// model; on a real database with sqlite-vec.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <random>

#include "agent/execute.h"
#include "agent/queue_fixture.h"
#include "embed/onnx_embed.h"
#include "ivf/index_cache.h"
#include "ivf/ivf.h"
#include "pq/pq.h"
#include "records/record.h"
#include "records/row.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// Gives the address of a loopback port that was free when asked for, so a backend pointed at it
// should find nobody listening.
std::string closed_port_url() { return "http://127.0.0.1:" + std::to_string(test::free_loopback_port()); }

// Component i is seed + i/1024, so two results of equal length differ by nearly the same amount
// everywhere, and of several such vectors the one with the closest seed is the nearest.
// numbers(384, 0.25f) runs from 0.25 to about 0.624.
std::vector<float> numbers(std::size_t n, float seed) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = seed + static_cast<float>(i) / 1024.0f;
  return v;
}

// The vector is wrapped in an outer list, [[...]], because the reply holds a list of embeddings
// and the task sends one text per request. Floats widen to double and print in full, so tests may
// compare stored vectors with ==.
std::string embed_reply(const std::vector<float>& v) { return nlohmann::json{{"embeddings", {v}}}.dump(); }

// By default both server variables lead to closed ports, which leaves the in-process ONNX embedder
// as the one backend that answers. A test that wants a server sets the variable again with its own
// ScopedEnv.
class EmbedTask : public test::QueueTest {
 protected:
  EmbedTask()
      : ort_("ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()),
        models_("ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()),
        model_server_("OLLAMA_HOST", closed_port_url()),
        llama_server_("LLAMA_SERVER_HOST", closed_port_url()) {
    // Runs after the members are built, so the library and model paths are already in the
    // environment when the embedder is configured.
    set_avx2(true);
  }
  // The embedder's configuration lives outside the fixture, so it is put back to defaults here;
  // otherwise the faked CPU answer would carry over into later tests.
  ~EmbedTask() override { onnx_embed::configure({}); }

  void set_avx2(bool on) {
    avx2_->store(on);
    // The lambda holds its own share of the flag, not a pointer to the fixture, so the flag stays
    // alive as long as the embedder keeps the callback.
    onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [a = avx2_] { return a->load(); }});
  }

  // A document with `n` chunks; gives its id and the chunk ids in order.
  std::int64_t document(int n, std::vector<std::int64_t>* chunk_ids = nullptr) {
    // The counter makes each source path different, while the filename stays the same for all
    // documents.
    EXPECT_TRUE(pool.execute("INSERT INTO documents (source_path, filename) VALUES (?1, 'd.txt')",
                             {"/docs/" + std::to_string(next_doc_++)}));
    // The highest id is the row just inserted, which holds as long as nothing else inserts
    // documents at the same time. The chunk ids below are read back in the same way.
    const std::int64_t doc = (*pool.query_value("SELECT MAX(id) FROM documents"))->as_int();
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, ?2, ?3)",
                               {doc, fmt::format("chunk {} of document {} about invoices and budgets", i, doc), i}));
      if (chunk_ids) chunk_ids->push_back((*pool.query_value("SELECT MAX(id) FROM document_chunks"))->as_int());
    }
    return doc;
  }

  // Calls execute_task directly, without claiming from the queue, so retries and the final status
  // are not in play. The payload comes from the argument and not from the row; a test that reads
  // the row's columns must add() it first.
  agent::TaskOutcome run(const std::string& id, std::optional<std::string> payload, std::int64_t max_steps = 10) {
    agent::ClaimedTask t{id, "EMBED_DOCUMENT", std::move(payload), 0, max_steps, 0};
    return run_now(agent::execute_task(ctx, t, std::make_shared<http::CancelToken>()));
  }

  // A failed query and a missing row both give an empty vector, so a comparison with an expected
  // vector fails cleanly instead of reading a value that isn't there.
  std::vector<float> stored(std::int64_t chunk_id) {
    auto v = pool.query_value("SELECT embedding FROM vec_embeddings WHERE document_chunk_id = ?1", {chunk_id});
    if (!v || !*v) return {};
    return records::floats_from_blob((*v)->as_blob());
  }
  std::vector<float> local(std::int64_t chunk_id) {
    auto text = (*pool.query_value("SELECT content FROM document_chunks WHERE id = ?1", {chunk_id}))->as_text();
    auto v = embed_now(text);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // good result. The failure is recorded here because the empty vector returned below would
    // equal what stored() gives for a missing row.
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : std::vector<float>{};
  }

  // Atomic because the embedder may ask for the CPU feature from another thread than the test's.
  std::shared_ptr<std::atomic<bool>> avx2_ = std::make_shared<std::atomic<bool>>(true);
  test::ScopedEnv ort_, models_, model_server_, llama_server_;
  int next_doc_ = 0;
};

// The whole text must be one signed 64-bit number: a leading + or - passes, spaces and fractions
// do not, and 9223372036854775808 is one above the largest value. No document exists here, so a
// valid id shows itself by the "no chunks" skip.
TEST_F(EmbedTask, PayloadIsTheDocumentIdUntrimmed) {
  struct Case {
    std::optional<std::string> payload;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "ERR:EMBED_DOCUMENT: empty payload"},
      {"", "ERR:EMBED_DOCUMENT: empty payload"},
      {" 7", "ERR:EMBED_DOCUMENT: invalid doc_id ' 7'"},
      {"7 ", "ERR:EMBED_DOCUMENT: invalid doc_id '7 '"},
      {"7.0", "ERR:EMBED_DOCUMENT: invalid doc_id '7.0'"},
      {"abc", "ERR:EMBED_DOCUMENT: invalid doc_id 'abc'"},
      {"+-7", "ERR:EMBED_DOCUMENT: invalid doc_id '+-7'"},
      {"9223372036854775808", "ERR:EMBED_DOCUMENT: invalid doc_id '9223372036854775808'"},
      {R"({"doc_id":7,"step":2})", R"(ERR:EMBED_DOCUMENT: invalid doc_id '{"doc_id":7,"step":2}')"},
      {"7", "EMBED_SKIP: doc 7 has no chunks"},
      {"+7", "EMBED_SKIP: doc 7 has no chunks"},
      {"-3", "EMBED_SKIP: doc -3 has no chunks"},
  };
  add("t", "EMBED_DOCUMENT", "x");
  for (const auto& c : cases) {
    auto r = run("t", c.payload);
    // Errors get the prefix "ERR:" so that one expected string per case covers both results, and a
    // success with the same words as an error could not pass for it.
    EXPECT_EQ(r ? *r : "ERR:" + r.error(), c.outcome) << c.payload.value_or("<null>");
  }
}

TEST_F(EmbedTask, ModelServerVectorsAreStoredWithProgressEveryFourthChunk) {
  test::StubServer server;
  const auto vec = numbers(384, 0.25f);
  server.on("POST", "/api/embed", {.body = embed_reply(vec)});
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(9, &chunks);
  // The row's max_steps is set to the same 6 that run() passes below, so the row and the claimed
  // task agree.
  add("t", "EMBED_DOCUMENT", std::to_string(doc), "max_steps = 6");

  auto r = run("t", std::to_string(doc), 6);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fmt::format("EMBEDDED: 9 chunk(s) from doc {} using all-minilm:v2 (384d)", doc));
  EXPECT_EQ(server.count("/api/embed"), 9u);
  // The whole body is compared as an object, so an extra key in the request would fail the test as
  // well as a wrong value.
  auto first = nlohmann::json::parse(server.requests()[0].body);
  EXPECT_EQ(first, (nlohmann::json{{"input", fmt::format("chunk 0 of document {} about invoices and budgets", doc)},
                                   {"model", "all-minilm:v2"}}));
  for (auto id : chunks) EXPECT_EQ(stored(id), vec) << id;

  std::vector<std::int64_t> steps;
  for (const auto& p : events.payloads("task-progress")) {
    EXPECT_EQ(p["taskId"], "t");
    EXPECT_EQ(p["maxSteps"], 6);
    steps.push_back(p["step"].get<std::int64_t>());
  }
  // Nine chunks give three reports. The step may repeat, as 4 does here, but it does not go back.
  EXPECT_EQ(steps, (std::vector<std::int64_t>{2, 4, 4}));
  // The row stays at step 4 of 6 and at 8 embedded chunks although 9 are stored: no report follows
  // the ninth, and execute_task alone does not move the row to its last step.
  EXPECT_EQ(column("t", "step_index"), "4");
  EXPECT_EQ(column("t", "progress"), fmt::format(R"({{"doc_id":{},"embedded":8,"step":4}})", doc));
  // Progress has its own column and must not overwrite the payload, since a retry parses the
  // document id from there again.
  EXPECT_EQ(column("t", "payload"), std::to_string(doc));

  // A retry goes on from the first chunk without a vector (a run that ended midway): only the missing
  // ones are asked for, in chunk order, and nothing is doubled.
  server.on("POST", "/api/embed", {.body = embed_reply(numbers(384, -1.0f))});
  ASSERT_TRUE(pool.execute("DELETE FROM vec_embeddings WHERE document_chunk_id >= ?1", {chunks[5]}));
  auto again = run("t", std::to_string(doc));
  ASSERT_TRUE(again) << again.error();
  // The text counts the document's chunks, not the ones embedded by this run: it says 9 although
  // just 4 were missing.
  EXPECT_EQ(*again, fmt::format("EMBEDDED: 9 chunk(s) from doc {} using all-minilm:v2 (384d)", doc));
  // Chunks 5 to 8 lost their vectors, so 9 + 4 = 13 requests; request 9, counted from zero, is the
  // first of the retry.
  EXPECT_EQ(server.count("/api/embed"), 13u);
  EXPECT_EQ(nlohmann::json::parse(server.requests()[9].body)["input"],
            fmt::format("chunk 5 of document {} about invoices and budgets", doc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 9);
  // The two runs use different seeds, so this pair shows the border: chunk 4 keeps the first run's
  // vector and chunk 5 has the second's.
  EXPECT_EQ(stored(chunks[4]), vec);
  EXPECT_EQ(stored(chunks[5]), numbers(384, -1.0f));
  // Everything embedded: a further run asks for nothing.
  ASSERT_TRUE(run("t", std::to_string(doc)));
  EXPECT_EQ(server.count("/api/embed"), 13u);
}

// The server's 768 numbers don't fit the 384 the store uses. The first wrong reply rules the
// server out for the rest of the run, hence one request for five chunks.
TEST_F(EmbedTask, AServerOfAnotherLengthIsAskedOnceAndTheInProcessEmbedderAnswers) {
  test::StubServer server;
  server.on("POST", "/api/embed", {.body = embed_reply(numbers(768, 0.5f))});
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(5, &chunks);
  auto r = run("t", std::to_string(doc));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fmt::format("EMBEDDED: 5 chunk(s) from doc {} using all-minilm:v2 (384d)", doc));
  EXPECT_EQ(server.count("/api/embed"), 1u);
  for (auto id : chunks) EXPECT_EQ(stored(id), local(id)) << id;

  // A failing server is not asked again either.
  server.on("POST", "/api/embed", {.status = 500, .body = "{}"});
  // Empties the request log so that the count below covers the second run alone.
  server.clear_requests();
  ASSERT_TRUE(pool.execute("DELETE FROM vec_embeddings"));
  ASSERT_TRUE(run("t", std::to_string(doc)));
  EXPECT_EQ(server.count("/api/embed"), 1u);
}

TEST_F(EmbedTask, TheRealLlamaServerAnswersAnotherLengthSoVectorsStayInOneSpace) {
  // The flags turn on the embedding endpoint and average the token vectors, so one text gives one
  // vector.
  test::TinyLlamaServer llama({"--embeddings", "--pooling", "mean"});
  ASSERT_TRUE(llama.wait_healthy()) << llama.log();
  // What it answers: a vector of the tiny model's width, not 384.
  auto direct = agent::request_server_embedding(llama.url(), false, "hello there", nullptr);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->size(), 64u);

  // OLLAMA_HOST still leads to a closed port, so of the two servers only this one can answer. Its
  // 64 numbers must be turned down, and the stored vectors must equal the in-process embedder's.
  test::ScopedEnv host("LLAMA_SERVER_HOST", llama.url());
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(3, &chunks);
  auto r = run("t", std::to_string(doc));
  ASSERT_TRUE(r) << r.error();
  for (auto id : chunks) EXPECT_EQ(stored(id), local(id)) << id;
}

// The three failures are set up in one database, each breaking more of it than the one before: no
// backend, then a store that refuses, then no chunk table. Their order matters, since the later
// changes are not undone.
TEST_F(EmbedTask, FailuresStopTheTaskWithTheirTexts) {
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(2, &chunks);
  // With both servers on closed ports, taking away AVX2 removes the last backend.
  set_avx2(false);
  auto none = run("t", std::to_string(doc));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), fmt::format("EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)", doc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 0);
  // Embedding must work again here, or the next run would stop before it reaches the store.
  set_avx2(true);

  // A vector store that refuses the row.
  ASSERT_TRUE(pool.execute("DROP TABLE vec_embeddings"));
  // The table keeps the name and columns the task uses, so looking for missing chunks still works
  // and just the insert fails: a vector of 384 floats is 1536 bytes, and length() must be below
  // 10.
  ASSERT_TRUE(pool.execute("CREATE TABLE vec_embeddings (document_chunk_id INTEGER PRIMARY KEY, "
                           "embedding TEXT CHECK (length(embedding) < 10))"));
  auto store = run("t", std::to_string(doc));
  ASSERT_FALSE(store);
  // The first refused chunk ends the run, so the text names chunk 0 and not the second one.
  EXPECT_EQ(store.error(), fmt::format("EMBED: failed to store chunk {}: CHECK constraint failed: length(embedding) < 10",
                                       chunks[0]));

  ASSERT_TRUE(pool.execute("ALTER TABLE document_chunks RENAME TO chunks_elsewhere"));
  auto load = run("t", std::to_string(doc));
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error(), "EMBED: DB error loading chunks: no such table: document_chunks");
}

TEST_F(EmbedTask, ARetriedTaskReadsItsDocumentIdAgainAndCompletes) {
  // The first attempt finds no backend (the server fails, no AVX2); the second gets vectors from the server.
  test::StubServer server;
  // The last reply of a sequence repeats: after the single 500, the second entry serves all six
  // chunks of the retry.
  server.on_sequence("POST", "/api/embed", {{.status = 500, .body = "{}"}, {.body = embed_reply(numbers(384, 0.3f))}});
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  set_avx2(false);
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(6, &chunks);
  add("t", "EMBED_DOCUMENT", std::to_string(doc));
  // The queue's own loop claims and retries the task here, in contrast to run(), which makes a
  // single attempt.
  start_loop();
  ASSERT_TRUE(eventually([&] { return status("t") == "COMPLETED"; }));
  stop_loop();
  EXPECT_EQ(column("t", "retry_count"), "1");
  // The first attempt's error stays in the row after the retry has completed, so error_msg alone
  // does not mean that a task failed.
  EXPECT_EQ(column("t", "error_msg"),
            fmt::format("EMBED: all backends unavailable for doc {} (tried Ollama, llama-server, ONNX)", doc));
  EXPECT_EQ(column("t", "payload"), std::to_string(doc));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 6);
  auto done = events.payloads("task-completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["output"], fmt::format("EMBEDDED: 6 chunk(s) from doc {} using all-minilm:v2 (384d)", doc));
}

// The first reply comes at once and the second after 20 s. With a limit of 500 ms the run is cut
// while waiting for chunk 1, and chunk 0 must already be in the database by then.
TEST_F(EmbedTask, TheTimeLimitAbandonsASlowServerAndKeepsWhatWasStored) {
  test::StubServer server;
  server.on_sequence("POST", "/api/embed",
                     {{.body = embed_reply(numbers(384, 0.1f))}, {.body = embed_reply(numbers(384, 0.2f)), .delay = 20s}});
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  std::vector<std::int64_t> chunks;
  const std::int64_t doc = document(3, &chunks);
  add("t", "EMBED_DOCUMENT", std::to_string(doc));
  ctx.limits.run_limit = 500ms;
  const auto began = std::chrono::steady_clock::now();
  // run_task and not execute_task, because it applies the time limit and writes the status, error
  // and retry count checked below.
  run_now(agent::run_task(ctx, {"t", "EMBED_DOCUMENT", std::to_string(doc), 0, 10, 0}));
  // Far above the 500 ms limit to allow for a slow machine, yet far below the 20 s that waiting
  // for the reply would take.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(status("t"), "PENDING");
  // The text is fixed: it says 60s although the limit is 500 ms here.
  EXPECT_EQ(column("t", "error_msg"), "Tool timeout (60s exceeded)");
  EXPECT_EQ(column("t", "retry_count"), "1");
  // Vectors are stored as they arrive and not at the end of the run, so a retry has less left to
  // do.
  EXPECT_EQ(stored(chunks[0]), numbers(384, 0.1f));
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 1);
  server.stop();
}

// A usable codebook trained on 256 spread vectors, and three cell centroids, stored as the program stores them.
void store_index(const db::DbPool& pool, bool with_centroids) {
  // The seeds run from 0 to 2.55 in steps of 0.01, which covers the seeds of the centroids below.
  std::vector<std::vector<float>> train;
  for (int i = 0; i < 256; ++i) train.push_back(numbers(384, 0.01f * static_cast<float>(i)));
  records::PQCodebook codebook{pq::train_codebooks(train, 0, pq::kSubspaces, pq::kIterations)};
  ASSERT_TRUE(ivf::save_config_value(pool, "pq16_codebook", pq::codebook_text(codebook)));
  if (!with_centroids) return;
  // For vectors made by numbers() the borders between the cells lie midway between the seeds:
  // below 0.5 the first cell, up to 1.3 the second, above that the third.
  ASSERT_TRUE(ivf::save_config_value(pool, "ivf_centroids",
                                     records::to_json(records::IvfCentroids{numbers(384, 0.4f), numbers(384, 0.6f),
                                                                            numbers(384, 2.0f)})));
}

// Every code row of a chunk with a vector: the code of that vector under the stored codebook, and its
// nearest stored cell (or none when no centroids are stored).
void expect_codes_match_the_stored_index(const db::DbPool& pool, std::size_t rows) {
  const auto codebook = pq::load_codebook(pool);
  // A failed ASSERT leaves this helper but not the calling test, which goes on with its next line.
  ASSERT_TRUE(codebook);
  const auto centroids = ivf::load_centroids(pool);
  // The join drops code rows whose chunk has no vector, so the row count compared below is of
  // chunks that have both.
  auto coded = pool.query(
      "SELECT p.chunk_id, p.codes, p.cell_id, v.embedding FROM pq_codes p "
      "JOIN vec_embeddings v ON v.document_chunk_id = p.chunk_id");
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->size(), rows);
  for (const auto& r : *coded) {
    const auto vec = pq::blob_to_vector(r[3].as_blob());
    const auto code = pq::encode(*codebook, vec);
    // The code is computed afresh from the stored vector, so a row left over from an earlier
    // vector or codebook shows up as a mismatch.
    EXPECT_EQ(r[1].as_blob(), db::Blob(code.begin(), code.end())) << r[0].as_int();
    if (centroids) {
      EXPECT_EQ(r[2].as_optional_int(), ivf::cell_of(*centroids, vec)) << r[0].as_int();
    } else {
      EXPECT_TRUE(r[2].is_null());
    }
  }
}

// The copy in memory, loaded as `load_number` and updated in place since, equals the database: every
// code row's code and cell, and its chunk's stored vector bit for bit.
void expect_memory_matches_the_database(const db::DbPool& pool, std::uint64_t load_number) {
  auto view = ivf::code_index(pool);
  ASSERT_TRUE(view);
  // A different number would mean that the copy was loaded anew, which would hide a missing
  // in-place update behind a fresh read.
  EXPECT_EQ((*view)->load_number, load_number);
  auto rows = pool.query(
      "SELECT p.chunk_id, p.codes, p.cell_id, v.embedding FROM pq_codes p "
      "JOIN vec_embeddings v ON v.document_chunk_id = p.chunk_id ORDER BY p.chunk_id");
  ASSERT_TRUE(rows);
  // Must stop here on a mismatch, as the loop uses one index for both. Positions are compared, so
  // the copy's chunk ids have to be in ascending order like the query's.
  ASSERT_EQ((*view)->chunk_ids.size(), rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& r = (*rows)[i];
    EXPECT_EQ((*view)->chunk_ids[i], r[0].as_int());
    EXPECT_EQ(db::Blob((*view)->codes[i].begin(), (*view)->codes[i].end()), r[1].as_blob());
    // Needs a cell in every row, so call this only when the coded chunks were embedded while
    // centroids were stored.
    const auto& cell = (*view)->cells.at(r[2].as_int()).chunk_ids;
    // Exactly one entry: an in-place update that appends a chunk already listed in the cell would
    // give two.
    EXPECT_EQ(std::count(cell.begin(), cell.end(), r[0].as_int()), 1);
    const float* v = (*view)->vector_of(r[0].as_int());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::memcmp(v, r[3].as_blob().data(), 384 * sizeof(float)), 0) << r[0].as_int();
  }
}

TEST_F(EmbedTask, NewChunksAreCodedWhileACodebookIsStoredAndGetTheirCellWhileCentroidsAre) {
  test::StubServer server;
  std::atomic<int> next{0};
  server.on_call("POST", "/api/embed", [&](const test::StubRequest&) {
    // Every request gets the next seed, 0, 0.07, 0.14 and so on, in the order the chunks are
    // embedded; the cells expected below follow from that order.
    return test::StubReply{.body = embed_reply(numbers(384, 0.07f * static_cast<float>(next++)))};
  });
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  const std::int64_t plain = document(3);
  add("a", "EMBED_DOCUMENT", std::to_string(plain));
  ASSERT_TRUE(run("a", std::to_string(plain)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pq_codes"), 0);  // no codebook: nothing coded

  store_index(pool, false);
  const std::int64_t coded = document(3);
  add("b", "EMBED_DOCUMENT", std::to_string(coded));
  ASSERT_TRUE(run("b", std::to_string(coded)));
  // Three rows and not six: storing a codebook does not code the chunks embedded before it.
  expect_codes_match_the_stored_index(pool, 3);

  store_index(pool, true);
  std::uint64_t loaded = 0;  // retrieval's copy in memory, before the next chunks are coded
  {
    auto view = ivf::code_index(pool);
    ASSERT_TRUE(view);
    loaded = (*view)->load_number;
  }
  const std::int64_t celled = document(4);
  add("c", "EMBED_DOCUMENT", std::to_string(celled));
  ASSERT_TRUE(run("c", std::to_string(celled)));
  // Just the four new chunks have a cell; the three coded before the centroids were stored still
  // have NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pq_codes WHERE cell_id IS NOT NULL"), 4);
  // These chunks are requests 6 to 9, with seeds 0.42, 0.49, 0.56 and 0.63: the first two are
  // nearest to centroid 0.4, the others to 0.6, and 2.0 gets none.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT cell_id) FROM pq_codes WHERE cell_id IS NOT NULL"), 2);
  // A re-embedded chunk (its vector gone) gets its new code and cell.
  ASSERT_TRUE(pool.execute("DELETE FROM vec_embeddings WHERE document_chunk_id IN "
                           "(SELECT id FROM document_chunks WHERE doc_id = ?1)",
                           {coded}));
  ASSERT_TRUE(run("b", std::to_string(coded)));
  // Three re-embedded chunks and four celled ones make 7; the first document still has no codes.
  // The re-embedded ones have seeds 0.70, 0.77 and 0.84, so they fall in the 0.6 cell.
  expect_codes_match_the_stored_index(pool, 7);
  // The copy in memory took every newly coded chunk in place.
  expect_memory_matches_the_database(pool, loaded);
}

TEST_F(EmbedTask, DocumentsEmbeddedWhileATrainingRunsAreCodedWithWhatItStores) {
  test::StubServer server;
  std::atomic<int> next{0};
  std::mt19937 rng(3);
  std::mutex rng_mu;
  server.on_call("POST", "/api/embed", [&](const test::StubRequest&) {
    // The server may run this handler on several threads, and a random generator must not be
    // advanced by two at once.
    std::lock_guard lock(rng_mu);
    std::normal_distribution<float> g;
    std::vector<float> v(384);
    for (float& x : v) x = g(rng);
    ++next;
    return test::StubReply{.body = embed_reply(v)};
  });
  test::ScopedEnv host("OLLAMA_HOST", server.url());
  // 300 chunks embedded by the task, coded under an earlier codebook and three earlier cells.
  store_index(pool, true);
  // Six documents of 50 chunks make exactly the 300 that min_chunks asks for below.
  for (int d = 0; d < 6; ++d) {
    const std::int64_t doc = document(50);
    add("t" + std::to_string(d), "EMBED_DOCUMENT", std::to_string(doc));
    ASSERT_TRUE(run("t" + std::to_string(d), std::to_string(doc)));
  }
  ASSERT_TRUE(pool.execute("DELETE FROM config WHERE key = 'pq16_codebook'"));
  // The codebook was removed with plain SQL, which the copy in memory cannot notice, so it has to
  // be told.
  ivf::index_changed(pool, true);

  // While the retraining computes its centroids and codebook, two more documents are embedded: they are
  // coded with the old centroids' cells and no codebook; the training's commit codes them with its own.
  ivf::RetrainOptions options{.min_chunks = 300, .load_cap = 2'000'000, .pause = {}};
  // The hook runs inside the retraining, which waits for it to return. Both documents are
  // therefore fully stored after the computing and before the commit.
  options.pause = [&](std::string_view stage) {
    if (stage != "computed") return;
    for (int d = 0; d < 2; ++d) {
      const std::int64_t doc = document(5);
      add("late" + std::to_string(d), "EMBED_DOCUMENT", std::to_string(doc));
      auto r = run("late" + std::to_string(d), std::to_string(doc));
      EXPECT_TRUE(r) << r.error();
    }
  };
  // The text counts the 300 chunks the training had loaded; the ten late ones are not in it,
  // though they are coded too.
  ASSERT_EQ(ivf::retrain_index(pool, options).value(), "IVF_TRAINED: 300 chunks, 64 cells");
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_embeddings"), 310);
  // 300 + 2 * 5 = 310: a late chunk left without a code would lower the count, and one with an old
  // cell or code would fail the comparison.
  expect_codes_match_the_stored_index(pool, 310);
  EXPECT_EQ(ivf::load_centroids(pool)->size(), 64u);
}

TEST_F(EmbedTask, RetrainingsStartedWhileOneRunsFoldIntoOneMoreCheck) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> starts{0};
  ivf::RetrainOptions options;
  options.pause = [&](std::string_view stage) {
    if (stage != "start") return;
    // The counter goes up before the wait, so the test can see that the first run has begun while
    // it is still held. Later runs pass straight through.
    if (starts++ == 0) released.wait();
  };
  auto& rt = platform::shared_runtime();
  EXPECT_TRUE(ivf::start_retrain(pool, rt, options));
  // The next calls must come while the first run is held, so wait until it has reached the hook.
  ASSERT_TRUE(eventually([&] { return starts.load() == 1; }));
  EXPECT_FALSE(ivf::start_retrain(pool, rt, options));
  EXPECT_FALSE(ivf::start_retrain(pool, rt, options));
  release.set_value();
  // Two refused calls lead to one further run, not two: the count goes to 2 and not to 3.
  ASSERT_TRUE(eventually([&] { return starts.load() == 2; }));
  // The runner is free again: the next start runs at once.
  ASSERT_TRUE(eventually([&] { return ivf::start_retrain(pool, rt, options); }));
  ASSERT_TRUE(eventually([&] { return starts.load() == 3; }));
}

}  // namespace
}  // namespace zembra
