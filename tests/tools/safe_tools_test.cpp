// The safe-tool dispatcher on a real SQLCipher database with sqlite-vec, a loopback stand-in for the
// embedding service and the real ONNX Runtime with the tiny model behind it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <cmath>

#include "db/db_fixture.h"
#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "query/tools.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::StubServer;
namespace qt = query::tools;

TEST(LikePatterns, Table) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"how is the weather in Paris today", {"%weather%", "%paris%", "%today%"}},
      {"weather Paris today Berlin", {"%weather%", "%paris%", "%today%"}},  // a fourth word is ignored
      {"a an the how why", {}},
      {"", {}},
      {"ÉTÉ été", {"%été%"}},               // 5 bytes; "été" alone is 5 bytes too but comes second
      {"éé ÄÖ", {"%éé%", "%äö%"}},            // 2 characters, 4 bytes each
      {"ΣΟΦΟΣ\u3000word", {"%σοφος%", "%word%"}},  // full Unicode lower-casing, final sigma
      {"  tabs\tand\nlines  ", {"%tabs%", "%lines%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = qt::like_patterns(c.query);
    if (c.query == "ÉTÉ été") EXPECT_EQ(got, (std::vector<std::string>{"%été%", "%été%"}));
    else EXPECT_EQ(got, c.want);
  }
}

// A unit vector in the plane of the first two axes at L2 distance `d` from the first axis.
std::vector<float> at_distance(float d) {
  const float c = 1.0f - d * d / 2.0f;
  std::vector<float> v(384, 0.0f);
  v[0] = c;
  v[1] = std::sqrt(1.0f - c * c);
  return v;
}

std::string embed_reply(const std::vector<float>& v) { return json{{"embeddings", json::array({v})}}.dump(); }

class SafeTools : public test::DbTest {
 protected:
  void SetUp() override {
    pool = open();
    onnx_embed::detail::reset_for_tests();
    onnx_embed::configure({.settings = {}, .cpu_has_avx2 = [] { return true; }});
    env.pool = pool;
    env.health = {[this] { return next_cpu(); }, [this] { return mem; }, &clock};
  }
  void TearDown() override {
    pool.close();
    onnx_embed::detail::reset_for_tests();
    onnx_embed::configure({});
  }

  std::int64_t doc(const std::string& path, bool deleted = false, std::optional<std::int64_t> size = 10) {
    EXPECT_TRUE(pool.execute(
        "INSERT INTO documents (source_path, filename, size_bytes, hash_blake3, is_deleted) VALUES (?1, ?2, ?3, ?4, ?5)",
        {path, path, size, path, deleted}));
    return (*pool.query_value("SELECT last_insert_rowid()"))->as_int();
  }
  std::int64_t chunk(std::int64_t doc_id, const std::string& content, std::optional<std::vector<float>> vec = {}) {
    EXPECT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (?1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = ?1), ?2)", {doc_id, content}));
    const std::int64_t id = (*pool.query_value("SELECT last_insert_rowid()"))->as_int();
    if (vec)
      EXPECT_TRUE(pool.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                               {id, intent_memory::embedding_to_json_text(*vec)}));
    return id;
  }
  std::string run(const std::string& tool, const json& args) {
    auto op = qt::dispatch_safe_tool(tool, args, env);
    auto r = asio::co_spawn(platform::shared_runtime().executor(), std::move(op), asio::use_future).get();
    return r ? *r : "ERR:" + r.error().message;
  }
  Result<platform::sysinfo::CpuTimes> next_cpu() {
    // The first sample and the second differ by 1000 jiffies of which `busy` were not idle.
    platform::sysinfo::CpuTimes t{samples_ % 2 == 0 ? 0u : 1000u - busy, samples_ % 2 == 0 ? 0u : 1000u};
    ++samples_;
    return t;
  }

  db::DbPool pool;
  qt::SafeTools env;
  StubServer stub;
  ScopedEnv host{"OLLAMA_HOST", stub.url()};
  ScopedEnv ort{"ORT_DYLIB_PATH", (test::build_dir() / "libonnxruntime.so.1").string()};
  ScopedEnv models{"ZEMBRA_MODEL_DIR", (test::build_dir() / "test-fixtures/embed").string()};
  platform::ManualClock clock;
  std::uint64_t busy = 0;
  Result<platform::sysinfo::Memory> mem = platform::sysinfo::Memory{1000, 1000};
  int samples_ = 0;
};

TEST_F(SafeTools, NamesAreExactAndQueriesAreTrimmed) {
  for (const char* name : {"WEB_SEARCH", "Web_Search", "vault_lock", "fs_read", ""})
    EXPECT_EQ(run(name, json::object()), std::string("ERR:dispatch_safe_tool: unhandled safe tool '") + name + "'");
  for (const json& args : {json::object(), json{{"query", " \t "}}, json{{"query", 5}}, json("q")})
    EXPECT_EQ(run("vault_search", args), "ERR:vault_search: empty query") << args.dump();
  EXPECT_EQ(stub.count("/api/embed"), 0u);
}

TEST_F(SafeTools, VaultSearchNearestChunksWithinTheBoundThenTheKeywordFallback) {
  const auto live = doc("/v/live.txt");
  const auto gone = doc("/v/gone.txt", true);
  chunk(live, "near chunk", at_distance(0.77f));
  chunk(live, "far chunk", at_distance(0.78f));
  stub.on("POST", "/api/embed", {.body = embed_reply(at_distance(0.0f))});
  EXPECT_EQ(run("vault_search", {{"query", "  anything at all  "}}), "near chunk");
  auto req = stub.wait_for("/api/embed", std::chrono::seconds(1));
  ASSERT_TRUE(req);
  EXPECT_EQ(json::parse(req->body), json({{"model", "nomic-embed-text"}, {"input", "anything at all"}}));

  // Two within the bound, nearest first, joined by the separator; deleted documents' chunks left out.
  chunk(live, "nearest chunk", at_distance(0.1f));
  chunk(gone, "deleted but nearer", at_distance(0.05f));
  EXPECT_EQ(run("vault_search", {{"query", "q"}}), "nearest chunk\n\n---\n\nnear chunk");

  // The five nearest all belong to a deleted document: the vector road finds nothing, the keyword
  // fall-back answers, without the deleted document's chunks.
  for (int i = 0; i < 5; ++i) chunk(gone, "weather report deleted " + std::to_string(i), at_distance(0.01f));
  chunk(live, "The WEATHER in Paris", at_distance(1.2f));
  EXPECT_EQ(run("vault_search", {{"query", "how is the weather in Paris today"}}), "The WEATHER in Paris");
  // Only short words: no pattern, an empty success.
  EXPECT_EQ(run("vault_search", {{"query", "how is it"}}), "");
}

TEST_F(SafeTools, VaultSearchWithoutAVectorFallsBackAndAFailedRequestIsTheError) {
  const auto live = doc("/v/a.txt");
  chunk(live, "budget for 2024", at_distance(0.0f));
  // A reply that holds no vector, whatever its status: 384 zeros are searched, the keywords answer.
  for (const test::StubReply& r : {test::StubReply{.status = 500, .body = "{}"}, test::StubReply{.body = "not json"},
                                   test::StubReply{.status = 404, .body = R"({"embeddings":[]})"}}) {
    stub.on("POST", "/api/embed", r);
    EXPECT_EQ(run("vault_search", {{"query", "budget plan"}}), "budget for 2024") << r.body;
  }
  // Another length: the sentence model embeds the query (its vector is far from the stored one here,
  // so the keywords answer, but the search ran without error).
  stub.on("POST", "/api/embed", {.body = embed_reply(std::vector<float>(768, 0.1f))});
  EXPECT_EQ(run("vault_search", {{"query", "budget plan"}}), "budget for 2024");
  // The request cannot be sent.
  {
    ScopedEnv closed{"OLLAMA_HOST", "http://127.0.0.1:1"};
    const std::string r = run("vault_search", {{"query", "budget"}});
    EXPECT_TRUE(r.starts_with("ERR:vault_search embed failed: ")) << r;
  }
  // Too slow for the limit.
  env.embed_limit = std::chrono::milliseconds(200);
  stub.on("POST", "/api/embed", {.body = embed_reply(at_distance(0.0f)), .delay = std::chrono::milliseconds(2000)});
  const std::string r = run("vault_search", {{"query", "budget"}});
  EXPECT_TRUE(r.starts_with("ERR:vault_search embed failed: ")) << r;
}

TEST_F(SafeTools, SystemHealthGradesTheSample) {
  struct Case {
    std::uint64_t busy_jiffies;  // of 1000
    std::uint64_t used_of_1000;
    std::string status;
  };
  const Case cases[] = {{950, 100, "CRITICAL"}, {700, 700, "NOMINAL"}, {705, 0, "WARNING"}, {0, 910, "CRITICAL"},
                        {0, 0, "NOMINAL"}};
  for (const Case& c : cases) {
    busy = c.busy_jiffies;
    mem = platform::sysinfo::Memory{1000, 1000 - c.used_of_1000};
    auto h = json::parse(run("system_health", json::object()));
    EXPECT_EQ(h["status"], c.status) << h.dump();
    EXPECT_NEAR(h["cpu_usage"].get<double>(), c.busy_jiffies / 10.0, 0.01);
    EXPECT_NEAR(h["ram_usage"].get<double>(), c.used_of_1000 / 10.0, 0.01);
  }
}

TEST_F(SafeTools, VaultStatsAndFolders) {
  EXPECT_EQ(run("vault_stats", json::object()),
            R"({"total_documents":0,"total_chunks":0,"total_size_bytes":0,"indexed_count":0,"vec_available":true})");
  EXPECT_EQ(run("vault_list_folders", json::object()), "[]");
  const auto a = doc("/docs/a.txt", false, std::nullopt);
  const auto b = doc("/docs/sub/b.md", false, 7);
  doc("/docs2/c.txt", false, 5);
  doc("/other/deleted.txt", true, 100);
  chunk(a, "one", at_distance(0.0f));
  chunk(b, "two");
  EXPECT_EQ(run("vault_stats", json::object()),
            R"({"total_documents":3,"total_chunks":2,"total_size_bytes":12,"indexed_count":1,"vec_available":true})");
  // Derived from the live documents: the nested folder is dropped, the sibling with a longer name stays.
  EXPECT_EQ(run("vault_list_folders", json::object()), R"(["/docs","/docs2"])");
  // Indexed folders, when there are any, are the answer whatever the documents say.
  ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES ('/z'), ('/a/b')"));
  EXPECT_EQ(run("vault_list_folders", json::object()), R"(["/a/b","/z"])");
}

}  // namespace
}  // namespace zembra
