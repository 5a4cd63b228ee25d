// The web_search tool of the safe-tool dispatcher and the agent's web_search task, on a real database with
// loopback stand-ins for Brave Search, SearXNG instances and the lite search page.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/execute.h"
#include "agent/queue_fixture.h"
#include "orchestrator/orchestrator.h"
#include "platform/clock.h"
#include "query/tools.h"
#include "support/run_task.h"
#include "support/stub_server.h"
#include "util/blake3.h"

namespace zembra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::StubReply;
using test::StubServer;

std::string searx_hits(const std::string& word, int n) {
  json results = json::array();
  for (int i = 0; i < n; ++i)
    results.push_back({{"title", word + std::to_string(i)}, {"url", "http://127.0.0.1:1/" + word + std::to_string(i)},
                       {"content", std::string(450, 'x')}});  // long snippets: no page is crawled
  return json{{"results", results}}.dump();
}

class WebSearchTool : public test::QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    for (auto& s : searx) s = std::make_unique<StubServer>();
    for (std::size_t i = 1; i < searx.size(); ++i) searx[i]->on("GET", "/search", {.body = R"({"results":[]})"});
    ddg.on("POST", "/lite/", {.body = "<p></p>", .content_type = "text/html"});
    use_key(std::nullopt);
  }
  void use_key(std::optional<std::string> key) {
    web_search::Settings s;
    s.brave_url = brave.url();
    s.ddg_lite_url = ddg.url();
    for (auto& x : searx) s.searxng_instances.push_back(x->url());
    s.crawl_allow_loopback = true;
    s.clock = &clock;
    auto o = orchestrator::new_orchestrator(std::nullopt, std::move(key), s);
    ASSERT_TRUE(o);
    ctx.orchestrator = orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*o));
  }
  std::string tool(const json& args) {
    clock.advance(12s);  // a fresh search token each time
    query::tools::SafeTools env;
    env.pool = pool;
    env.orchestrator = ctx.orchestrator;
    auto r = test::run_task(query::tools::dispatch_safe_tool("web_search", args, env));
    return r ? *r : "ERR:" + r.error().message;
  }
  std::string task(const std::string& id, std::optional<std::string> payload) {
    clock.advance(12s);
    EXPECT_TRUE(pool.execute("INSERT OR IGNORE INTO task_queue (id, task_type) VALUES (?1, 'web_search')", {id}));
    agent::ClaimedTask t{id, "web_search", std::move(payload), 0, 10, 0};
    auto r = test::run_task(agent::execute_task(ctx, t, std::make_shared<platform::http::CancelToken>()));
    return r ? *r : "ERR:" + r.error();
  }
  std::int64_t rows(const std::string& sql) { return (*pool.query_value(sql))->as_int(); }

  platform::ManualClock clock;
  std::array<std::unique_ptr<StubServer>, 3> searx;
  StubServer brave, ddg;
};

TEST_F(WebSearchTool, QueriesCacheRowsAndHits) {
  for (const json& args : {json::object(), json{{"query", " \t "}}, json{{"query", 3}}})
    EXPECT_EQ(tool(args), "ERR:web_search: empty query") << args.dump();
  searx[0]->on("GET", "/search", {.body = searx_hits("a", 2)});
  const std::string first = tool({{"query", "  rust async  "}});
  ASSERT_FALSE(first.starts_with("ERR:")) << first;
  EXPECT_EQ(json::parse(first).size(), 2u);
  // Trimmed before hashing: the same words share the row; another case is another row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM web_search_cache WHERE query_text = 'rust async'"), 1);
  EXPECT_EQ(tool({{"query", "rust async"}}), first);
  EXPECT_EQ(searx[0]->count("/search"), 1u);
  tool({{"query", "Rust async"}});
  EXPECT_EQ(searx[0]->count("/search"), 2u);

  // A stored row is returned byte for byte; "[]" and an expired row are never hits (the new search renews them).
  const std::string stored = R"([ {"title":"kept" , "url":"u","snippet":"s"} ])";
  ASSERT_TRUE(pool.execute("INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
                           "VALUES (?1, 'kept', ?2, datetime('now', '+1 hour'))",
                           {util::blake3_hex("kept"), stored}));
  EXPECT_EQ(tool({{"query", "kept"}}), stored);
  EXPECT_EQ(searx[0]->count("/search"), 2u);
  for (const auto& [q, text, expiry] : {std::tuple{"empty", "[]", "+1 hour"}, std::tuple{"old", stored.c_str(), "-1 hour"}}) {
    ASSERT_TRUE(pool.execute("INSERT INTO web_search_cache (query_hash, query_text, results_json, expires_at) "
                             "VALUES (?1, ?2, ?3, datetime('now', ?4))",
                             {util::blake3_hex(q), std::string(q), std::string(text), std::string(expiry)}));
    const std::string r = tool({{"query", q}});
    EXPECT_EQ(json::parse(r).size(), 2u) << q;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM web_search_cache WHERE query_text = '" + std::string(q) +
                   "' AND expires_at > CURRENT_TIMESTAMP AND length(results_json) > 4"),
              1);
  }
}

TEST_F(WebSearchTool, BraveFallsBackOnlyOn429AndRateLimitTextsPassUnchanged) {
  use_key("brave-key");
  searx[0]->on("GET", "/search", {.body = searx_hits("s", 1)});
  brave.on("GET", "/res/v1/web/search", {.status = 429, .body = "{}"});
  const std::string r = tool({{"query", "fallback"}});
  EXPECT_EQ(json::parse(r).at(0)["title"], "s0") << r;
  EXPECT_EQ(searx[0]->count("/search"), 1u);
  EXPECT_EQ(searx[1]->count("/search") + searx[2]->count("/search") + ddg.count("/lite/"), 0u);

  searx[0]->on("GET", "/search", {.status = 429});
  EXPECT_EQ(tool({{"query", "both limited"}}),
            "ERR:RATE_LIMIT_ERROR: SearXNG rate limit exceeded (5 req/min). Retry after 60s.");
  brave.on("GET", "/res/v1/web/search", {.status = 500, .body = "{}"});
  searx[0]->clear_requests();
  const std::string e = tool({{"query", "server error"}});
  EXPECT_TRUE(e.starts_with("ERR:WEB_SEARCH_ERR: ")) << e;
  EXPECT_EQ(searx[0]->count("/search"), 0u);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM web_search_cache WHERE query_text IN ('both limited', 'server error')"), 0);
}

TEST_F(WebSearchTool, AgentTaskSearchesRecordsAndWrapsFailures) {
  EXPECT_EQ(task("t0", "  "), "ERR:TOOL_ERR: web_search requires a non-empty query");
  // 500 bytes pass the limit (the providers here have nothing for them).
  EXPECT_TRUE(task("t0", " " + std::string(500, 'q') + " ").starts_with("ERR:TOOL_ERR: web_search failed — WEB_SEARCH_ERR: "));
  EXPECT_EQ(task("t0", std::string(501, 'q')), "ERR:TOOL_ERR: web_search query too long (501 chars, max 500)");

  searx[0]->on("GET", "/search", {.body = searx_hits("t", 3)});
  const std::string out = task("t1", "  weather Paris ");
  ASSERT_FALSE(out.starts_with("ERR:")) << out;
  EXPECT_EQ(json::parse(out).size(), 3u);
  EXPECT_EQ(column("t1", "progress"), R"({"query_len":13,"step":1})");
  EXPECT_EQ(column("t1", "payload"), "<none>");  // the row's input column is left as it was
  EXPECT_EQ(events.payloads("task-progress").back(), json({{"maxSteps", 10}, {"step", 1}, {"taskId", "t1"}}));
  auto doc = pool.query_row("SELECT source_path, filename, size_bytes FROM documents WHERE hash_blake3 = 'ws-t1'");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((**doc)[0].as_text(), "WEB_SEARCH:weather Paris");
  EXPECT_EQ((**doc)[1].as_text(), "web_search_t1.json");
  EXPECT_EQ((**doc)[2].as_int(), static_cast<std::int64_t>(out.size()));
  // The same task again adds no second row.
  EXPECT_FALSE(task("t1", "weather Paris").starts_with("ERR:"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM documents WHERE hash_blake3 = 'ws-t1'"), 1);
  auto lines = printed();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TOOL:web_search] task=t1 query_len=13"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[TOOL:web_search] task=t1 result_bytes=" + std::to_string(out.size())),
            lines.end());

  // Rate limits pass unchanged inside the TOOL_ERR text; the quota counts too. The fan-out reports the error
  // of the provider that failed last, in the order the replies happen to arrive, so only the SearXNG
  // instances fail here (all with the same rate-limit error) and the lite page answers with no hits.
  for (auto& s : searx) s->on("GET", "/search", {.status = 429});
  const std::string limited = task("t2", "limited");
  EXPECT_TRUE(limited.starts_with("ERR:TOOL_ERR: web_search failed — RATE_LIMIT_ERROR")) << limited;
}

}  // namespace
}  // namespace zembra
