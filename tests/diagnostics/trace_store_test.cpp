// The trace store read back on a real encrypted database, with rows written by the observability
// writer (plain inserts only for rows the writer never makes): the exact pretty and compact texts, the
// edge cases of the list and the detail, and failing queries folded into empty answers without a log line.
#include "diagnostics/trace_store.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <limits>
#include <thread>

#include "db/db_fixture.h"
#include "observability/observability.h"
#include "platform/log.h"

namespace diag = zembra::diagnostics;
namespace obs = zembra::observability;
using nlohmann::json;

namespace {

// Runs the two read functions, list_traces and get_trace_detail, against a store that each test
// fills itself. The observability writer makes most rows, and SQL updates then fix their times so
// that order and exact text can be checked. One test compares whole texts, a table of cases covers
// missing, malformed and failing data on a store per case, and the last compares payloads with the
// writer's own serialization. The members are public because the case table calls them from
// lambdas, on an object it creates and sets up itself.
class TraceStore : public zembra::test::DbTest {
 public:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
  }
  // The assertion returns from this helper only: a failed statement marks the test as failed, but
  // the caller goes on to its next line.
  void run(const std::string& sql, zembra::db::Params params = {}) {
    auto r = pool_.execute(sql, std::move(params));
    ASSERT_TRUE(r) << sql << ": " << r.error().message;
  }
  // A trace written by the writer, with its start time fixed.
  std::string trace(const std::string& session, const std::string& started_at) {
    std::string id = obs::start_trace(pool_, session, "SEARCH", "qwen2.5:3b");
    // start_trace is given no time, so the start is set afterwards, in whatever text form the test
    // wants to see read back.
    run("UPDATE traces SET started_at = ?1 WHERE trace_id = ?2", {started_at, id});
    return id;
  }
  // Parsing throws on text that is not JSON, so a malformed detail ends the test at once.
  json detail(const std::string& id) { return json::parse(diag::get_trace_detail(pool_, id)); }
  zembra::db::DbPool pool_;
};

TEST_F(TraceStore, WritesTheDetailAndTheListInTheirExactForm) {
  // The start time is given with T, fraction and Z and must read back as "2026-03-01 14:05:09": a
  // space for the T, and both fraction and Z dropped.
  const std::string id = trace("s-1", "2026-03-01T14:05:09.250Z");
  // The payload's keys are stored unsorted (query_hash, top_k, threshold) and are expected back in
  // alphabetical order, because the text is parsed and written anew.
  obs::persist_hop(pool_, id, 0, "RAG_QUERY_ISSUED", R"({"hop_type":"RAG_QUERY_ISSUED","query_hash":"ab","top_k":5,"threshold":0.25})");
  // The 0 for output tokens must come back as 0 and not as null, which is kept for values that
  // were never recorded.
  obs::complete_trace(pool_, id, "COMPLETED", 812, 0);
  obs::record_prompt_audit(pool_, id, "assistant", "the answer", std::nullopt, std::vector<std::int64_t>{12, 40, 7});
  // The writer's own times would differ from run to run, so all three are overwritten before whole
  // texts are compared.
  run("UPDATE traces SET completed_at = '2026-03-01 14:05:10' WHERE trace_id = ?1", {id});
  run("UPDATE trace_hops SET created_at = '2026-03-01 14:05:09' WHERE trace_id = ?1", {id});
  run("UPDATE prompt_audit SET created_at = '2026-03-01 14:05:10' WHERE trace_id = ?1", {id});
  // The hash is read from the only audit row, so this test fixes where it appears and not how it
  // is computed.
  const std::string hash = *(*pool_.query_value("SELECT content_hash FROM prompt_audit"))->as_optional_text();

  // Fixes the layout byte for byte: two-space indent, keys in alphabetical order, and
  // rag_chunk_ids as a string holding "[12,40,7]" rather than as an array.
  EXPECT_EQ(diag::get_trace_detail(pool_, id),
            "{\n"
            "  \"audit\": [\n"
            "    {\n"
            "      \"content_hash\": \"" + hash + "\",\n"
            "      \"created_at\": \"2026-03-01 14:05:10\",\n"
            "      \"rag_chunk_ids\": \"[12,40,7]\",\n"
            "      \"role\": \"assistant\",\n"
            "      \"token_count\": null\n"
            "    }\n"
            "  ],\n"
            "  \"hops\": [\n"
            "    {\n"
            "      \"created_at\": \"2026-03-01 14:05:09\",\n"
            "      \"elapsed_ms\": null,\n"
            "      \"hop_seq\": 0,\n"
            "      \"hop_type\": \"RAG_QUERY_ISSUED\",\n"
            "      \"payload\": {\n"
            "        \"hop_type\": \"RAG_QUERY_ISSUED\",\n"
            "        \"query_hash\": \"ab\",\n"
            "        \"threshold\": 0.25,\n"
            "        \"top_k\": 5\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"trace\": {\n"
            "    \"completed_at\": \"2026-03-01 14:05:10\",\n"
            "    \"input_tokens\": null,\n"
            "    \"intent\": \"SEARCH\",\n"
            "    \"model_id\": \"qwen2.5:3b\",\n"
            "    \"output_tokens\": 0,\n"
            "    \"session_id\": \"s-1\",\n"
            "    \"started_at\": \"2026-03-01 14:05:09\",\n"
            "    \"status\": \"COMPLETED\",\n"
            "    \"total_ms\": 812,\n"
            "    \"trace_id\": \"" + id + "\"\n"
            "  }\n"
            "}");
  // A list entry holds eight of the detail's trace fields; the two token counts are left out.
  EXPECT_EQ(diag::list_traces(pool_),
            "[\n"
            "  {\n"
            "    \"completed_at\": \"2026-03-01 14:05:10\",\n"
            "    \"intent\": \"SEARCH\",\n"
            "    \"model_id\": \"qwen2.5:3b\",\n"
            "    \"session_id\": \"s-1\",\n"
            "    \"started_at\": \"2026-03-01 14:05:09\",\n"
            "    \"status\": \"COMPLETED\",\n"
            "    \"total_ms\": 812,\n"
            "    \"trace_id\": \"" + id + "\"\n"
            "  }\n"
            "]");
}

// The edge cases, each on a fresh store: what is written, then what the reader must give.
TEST(TraceStoreEdgeCases, ListAndDetail) {
  // Each case has two halves: `write` fills the store, and `check` then reads it while log records
  // are captured.
  struct Case {
    const char* name;
    std::function<void(TraceStore&, std::string& id)> write;  // sets `id` to the trace to look up
    std::function<void(TraceStore&, const std::string& id)> check;
  };
  const std::vector<Case> cases = {
      {"empty store", [](TraceStore&, std::string&) {},
       [](TraceStore& t, const std::string&) { EXPECT_EQ(diag::list_traces(t.pool_), "[]"); }},
      {"51 traces: the 50 newest, newest first",
       [](TraceStore& t, std::string& id) {
         // The minute is the index, so s-0 at 10:00 is the oldest and s-50 at 10:50 the newest.
         // With a limit of 50, s-50 comes first, s-1 last, and s-0, whose id is kept for the
         // check, drops out.
         for (int i = 0; i < 51; ++i) {
           std::string one = t.trace("s-" + std::to_string(i), fmt::format("2026-01-01 10:{:02}:00", i));
           if (i == 0) id = one;
         }
       },
       [](TraceStore& t, const std::string& oldest) {
         json list = json::parse(diag::list_traces(t.pool_));
         ASSERT_EQ(list.size(), 50u);
         EXPECT_EQ(list.front()["session_id"], "s-50");
         EXPECT_EQ(list.back()["session_id"], "s-1");
         for (const auto& e : list) EXPECT_NE(e["trace_id"], oldest);
         EXPECT_FALSE(list.front().contains("output_tokens"));
       }},
      {"unknown and empty ids: the compact not-found object",
       [](TraceStore& t, std::string&) { t.trace("s", "2026-01-01 10:00:00"); },
       [](TraceStore& t, const std::string&) {
         // One trace exists, so these answers cannot come from an empty table.
         EXPECT_EQ(diag::get_trace_detail(t.pool_, "nope"), R"({"error":"trace not found","trace_id":"nope"})");
         EXPECT_EQ(diag::get_trace_detail(t.pool_, ""), R"({"error":"trace not found","trace_id":""})");
         // If the id became part of the SQL text, this one would match the stored row. The
         // not-found answer shows that it is compared as a value, and it is echoed whole.
         EXPECT_EQ(diag::get_trace_detail(t.pool_, "' OR 1=1 --"),
                   R"({"error":"trace not found","trace_id":"' OR 1=1 --"})");
       }},
      {"no hops and no audit rows",
       [](TraceStore& t, std::string& id) { id = t.trace("s", "2026-01-01 10:00:00"); },
       [](TraceStore& t, const std::string& id) {
         json d = t.detail(id);
         EXPECT_EQ(d["hops"], json::array());
         EXPECT_EQ(d["audit"], json::array());
         // Offset 4 follows from the opening brace, the newline and two spaces of indent. The
         // audit key sorts first, and an empty array stays on one line even in the pretty form.
         EXPECT_EQ(diag::get_trace_detail(t.pool_, id).find("\"audit\": [],"), 4u);
       }},
      {"a running trace",
       [](TraceStore& t, std::string& id) { id = t.trace("s", "2026-01-01 10:00:00"); },
       [](TraceStore& t, const std::string& id) {
         // complete_trace was never called, so the status is still the one start_trace gave, and
         // the end time, duration and output tokens are null.
         json tr = t.detail(id)["trace"];
         EXPECT_EQ(tr["status"], "RUNNING");
         EXPECT_TRUE(tr["completed_at"].is_null());
         EXPECT_TRUE(tr["total_ms"].is_null());
         EXPECT_TRUE(tr["output_tokens"].is_null());
         EXPECT_TRUE(tr["input_tokens"].is_null());
         json listed = json::parse(diag::list_traces(t.pool_))[0];
         EXPECT_TRUE(listed["completed_at"].is_null());
       }},
      {"hops inserted out of order come by hop_seq",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         // The order 2, 0, 1 gives 0, 1, 2 neither as inserted nor reversed, so only sorting by
         // hop_seq can pass.
         for (std::uint32_t seq : {2u, 0u, 1u})
           obs::persist_hop(t.pool_, id, seq, "HALLUCINATION_DETECTED",
                            fmt::format(R"({{"hop_type":"HALLUCINATION_DETECTED","claim_hash":"c{}","retry_count":0}})", seq));
       },
       [](TraceStore& t, const std::string& id) {
         json hops = t.detail(id)["hops"];
         ASSERT_EQ(hops.size(), 3u);
         for (int i = 0; i < 3; ++i) {
           EXPECT_EQ(hops[i]["hop_seq"], i);
           EXPECT_EQ(hops[i]["payload"]["claim_hash"], "c" + std::to_string(i));
         }
       }},
      {"a payload that is not JSON is null, the rest of the hop stays",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         // Inserted directly to get payloads that cannot be parsed, one broken and one empty. Both
         // must become null without losing the rest of the hop.
         t.run("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES (?1, 0, 'COMPLETED', '{not json')", {id});
         t.run("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES (?1, 1, 'COMPLETED', '')", {id});
       },
       [](TraceStore& t, const std::string& id) {
         json hops = t.detail(id)["hops"];
         ASSERT_EQ(hops.size(), 2u);
         for (const auto& h : hops) {
           EXPECT_TRUE(h["payload"].is_null());
           EXPECT_EQ(h["hop_type"], "COMPLETED");
           // The inserts gave no created_at, so the value has to come from the table itself.
           EXPECT_TRUE(h["created_at"].is_string() && !h["created_at"].get<std::string>().empty());
         }
       }},
      {"audit rows by created_at, chunk ids a string; no chunks: null",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         // The answer is written first but dated four seconds after the question (10:00:05 against
         // 10:00:01), so insertion order would give the wrong sequence.
         obs::record_prompt_audit(t.pool_, id, "assistant", "answer", std::nullopt, std::nullopt);
         obs::record_prompt_audit(t.pool_, id, "user", "question", std::nullopt, std::vector<std::int64_t>{3});
         t.run("UPDATE prompt_audit SET created_at = '2026-01-01 10:00:05' WHERE role = 'assistant'");
         t.run("UPDATE prompt_audit SET created_at = '2026-01-01 10:00:01' WHERE role = 'user'");
       },
       [](TraceStore& t, const std::string& id) {
         json audit = t.detail(id)["audit"];
         ASSERT_EQ(audit.size(), 2u);
         EXPECT_EQ(audit[0]["role"], "user");
         EXPECT_EQ(audit[0]["rag_chunk_ids"], "[3]");
         EXPECT_EQ(audit[1]["role"], "assistant");
         EXPECT_TRUE(audit[1]["rag_chunk_ids"].is_null());
       }},
      {"failing hop and audit queries: empty parts",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         obs::persist_hop(t.pool_, id, 0, "COMPLETED", "{}");
         // Renaming the column and the table makes the two queries fail while the trace can still
         // be read. The hop row is still stored, so the empty hops array comes from the failed
         // query and not from missing data.
         t.run("ALTER TABLE trace_hops RENAME COLUMN payload TO payload_gone");
         t.run("ALTER TABLE prompt_audit RENAME TO prompt_audit_gone");
       },
       [](TraceStore& t, const std::string& id) {
         json d = t.detail(id);
         EXPECT_EQ(d["hops"], json::array());
         EXPECT_EQ(d["audit"], json::array());
         EXPECT_EQ(d["trace"]["trace_id"], id);
       }},
      {"failing trace queries: [] and the not-found object",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         // Without the table the lookup itself fails, and the answer is the same as for an unknown
         // id.
         t.run("ALTER TABLE traces RENAME TO traces_gone");
       },
       [](TraceStore& t, const std::string& id) {
         EXPECT_EQ(diag::list_traces(t.pool_), "[]");
         EXPECT_EQ(diag::get_trace_detail(t.pool_, id), R"({"error":"trace not found","trace_id":")" + id + "\"}");
       }},
      {"a closed pool: [] and the not-found object",
       [](TraceStore& t, std::string& id) {
         id = t.trace("s", "2026-01-01 10:00:00");
         t.pool_.close();
       },
       [](TraceStore& t, const std::string& id) {
         EXPECT_EQ(diag::list_traces(t.pool_), "[]");
         // Reads only the error field; the previous case already fixes the full text.
         EXPECT_EQ(json::parse(diag::get_trace_detail(t.pool_, id))["error"], "trace not found");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gtest fixture is abstract until TestBody is defined, so the empty override lets the loop
    // create one itself. gtest does not run this object, which is why SetUp is called by hand.
    struct Fresh : TraceStore {
      void TestBody() override {}
    } t;
    t.SetUp();
    std::string id;
    // Comes before the capture starts, so anything logged while filling or breaking the store does
    // not count against the readers.
    c.write(t, id);
    zembra::log::Capture logs;
    c.check(t, id);
    for (const auto& r : logs.records()) EXPECT_NE(r.target, "zembra_desktop::diagnostics") << r.message;
    // The loop above names each record from the diagnostics target; this line demands that there
    // are no records at all. front() is evaluated only when the check fails, when there is at
    // least one record.
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
  }
}

// What the writer stored reads back as what it serialized: each hop's payload, parsed, is the hop.
TEST_F(TraceStore, EachPayloadReadsBackAsTheWritersHop) {
  const std::string id = trace("s", "2026-01-01 10:00:00");
  // Covers several hop kinds, empty and filled lists, and a NaN confidence, which JSON cannot hold
  // as a number. Comparing parsed texts avoids comparing floats, where NaN would not equal itself.
  const std::vector<obs::ThoughtHop> hops = {
      obs::IntentClassified{obs::TraceIntent::Chat, 0.85f, "knn", 12},
      obs::RagQueryIssued{"h", 5, 0.3f},
      obs::RagResultReceived{{12, 40, 7}, {}, 33},
      obs::ToolResultReceived{"web_search", true, 512, 8000},
      obs::IntentClassified{obs::TraceIntent::Search, std::numeric_limits<float>::quiet_NaN(), "default", 1},
      obs::Completed{900, 41, obs::BudgetStatus::Throttled},
  };
  // The index is passed as the sequence number, so got[i] can be matched with hops[i] whatever
  // order the rows were written in.
  for (std::uint32_t i = 0; i < hops.size(); ++i) obs::emit_thought_hop(nullptr, pool_, id, i, hops[i]);
  json got;
  // Polls for up to 5 s (500 times 10 ms), so rows that land after emit_thought_hop has returned
  // are still seen.
  for (int i = 0; i < 500; ++i) {
    got = detail(id)["hops"];
    if (got.size() == hops.size()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Fatal, because the loop below indexes one array by the size of the other.
  ASSERT_EQ(got.size(), hops.size());
  for (std::size_t i = 0; i < hops.size(); ++i) {
    EXPECT_EQ(got[i]["hop_seq"], i);
    EXPECT_EQ(got[i]["hop_type"], obs::hop_type(hops[i]));
    // Both sides are parsed, so key order and spacing do not matter, only the values.
    EXPECT_EQ(got[i]["payload"], json::parse(*obs::serialize_hop(hops[i]))) << i;
  }
}

}  // namespace
