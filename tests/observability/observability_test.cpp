// Trace writes on a real encrypted database: the hop JSON of every variant, the event and the stored row,
// the completion, the audit with its setting, and writes for a trace that has no row.
#include "observability/observability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "db/db_fixture.h"
#include "platform/log.h"
#include "util/blake3.h"

namespace obs = zembra::observability;
using nlohmann::json;

namespace {

// Fixture that gives each test its own database through one shared pool. The tests read tables
// without a WHERE clause and expect counts of zero, so they rely on starting with no traces, hops
// or audit rows.
class Observability : public zembra::test::DbTest {
 protected:
  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
  }
  // Polls until the query yields `n` rows (hop rows are written by spawned tasks).
  std::vector<zembra::db::Row> wait_rows(const std::string& sql, std::size_t n) {
    // Up to 500 tries 10 ms apart, so about five seconds plus query time. A failed query counts as
    // not ready yet and is tried again.
    for (int i = 0; i < 500; ++i) {
      auto rows = pool_.query(sql);
      if (rows && rows->size() >= n) return *rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After the last try, whatever is there is returned, even fewer than `n` rows, and a failed
    // query gives an empty vector. Callers must therefore check the size before they index.
    auto rows = pool_.query(sql);
    return rows ? *rows : std::vector<zembra::db::Row>{};
  }
  zembra::db::DbPool pool_;
};

// A sink whose three ways of emitting all throw, so the failure occurs whichever one the hop code
// picks.
class ThrowingSink : public zembra::platform::EventSink {
 public:
  void emit(std::string_view, const json&) override { throw std::runtime_error("window closed"); }
  void emit_all(std::string_view, const json&) override { throw std::runtime_error("window closed"); }
  void emit_text(std::string_view, std::string_view, bool) override { throw std::runtime_error("window closed"); }
};

TEST(HopJson, EveryVariantInFieldOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The expected strings are compared byte for byte, so key order and number format both count.
  // 0.85f must print as 0.85 and not as its widened double, 1.0f keeps its ".0", NaN becomes null,
  // an empty score list stays [], and 4294967295 checks that the largest 32-bit unsigned value
  // does not turn negative.
  const std::pair<obs::ThoughtHop, std::string> cases[] = {
      {obs::IntentClassified{obs::TraceIntent::Chat, 0.85f, "knn", 12},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"CHAT","confidence":0.85,"classifier":"knn","elapsed_ms":12})"},
      {obs::IntentClassified{obs::TraceIntent::Search, 1.0f, "rules", 0},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"SEARCH","confidence":1.0,"classifier":"rules","elapsed_ms":0})"},
      {obs::IntentClassified{obs::TraceIntent::OverlayCreation, nan, "default", 1},
       R"({"hop_type":"INTENT_CLASSIFIED","intent":"OVERLAY_CREATION","confidence":null,"classifier":"default","elapsed_ms":1})"},
      {obs::RagQueryIssued{"ab", 5, 0.7f}, R"({"hop_type":"RAG_QUERY_ISSUED","query_hash":"ab","top_k":5,"threshold":0.7})"},
      {obs::RagResultReceived{{12, -40, 7}, {}, 30},
       R"({"hop_type":"RAG_RESULT_RECEIVED","chunk_ids":[12,-40,7],"scores":[],"elapsed_ms":30})"},
      {obs::ToolCallEmitted{"llm_generate", "h", false},
       R"({"hop_type":"TOOL_CALL_EMITTED","tool_id":"llm_generate","args_schema_hash":"h","requires_confirmation":false})"},
      {obs::ToolResultReceived{"web_search", true, 4294967295u, 8000},
       R"({"hop_type":"TOOL_RESULT_RECEIVED","tool_id":"web_search","success":true,"output_bytes":4294967295,"elapsed_ms":8000})"},
      {obs::HallucinationDetected{"c", 2}, R"({"hop_type":"HALLUCINATION_DETECTED","claim_hash":"c","retry_count":2})"},
      {obs::ModelSwitched{"a", "b", "hot"}, R"({"hop_type":"MODEL_SWITCHED","from_model":"a","to_model":"b","reason":"hot"})"},
      {obs::Completed{1500, 3, obs::BudgetStatus::Normal},
       R"({"hop_type":"COMPLETED","total_ms":1500,"output_tokens":3,"budget_status":"NORMAL"})"},
  };
  for (const auto& [hop, text] : cases) {
    auto out = obs::serialize_hop(hop);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
  }
}

TEST_F(Observability, HopGoesToEveryWindowAndToItsRow) {
  const std::string id = obs::start_trace(pool_, "s1", "GROUND_TRUTH", "qwen2.5:3b");
  ASSERT_EQ(id.size(), 36u);
  auto row = pool_.query_row("SELECT session_id, intent, model_id, status, completed_at, input_tokens FROM traces");
  // Two checks: the query succeeded, and it found a row. That is why the columns are read through
  // `**row`.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0].as_text(), "s1");
  EXPECT_EQ((**row)[1].as_text(), "GROUND_TRUTH");
  EXPECT_EQ((**row)[2].as_text(), "qwen2.5:3b");
  EXPECT_EQ((**row)[3].as_text(), "RUNNING");
  EXPECT_TRUE((**row)[4].is_null());
  EXPECT_TRUE((**row)[5].is_null());

  zembra::platform::RecordingEventSink sink;
  obs::emit_thought_hop(&sink, pool_, id, 0, obs::IntentClassified{obs::TraceIntent::Search, 0.5f, "default", 3});
  obs::emit_thought_hop(&sink, pool_, id, 1, obs::Completed{9, 2, obs::BudgetStatus::Normal});
  // Read without waiting, because the events are recorded before `emit_thought_hop` returns; only
  // the rows arrive later.
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "thought-trace");
  EXPECT_TRUE(events[0].to_all);
  EXPECT_EQ(events[0].payload["hop_type"], "INTENT_CLASSIFIED");
  EXPECT_EQ(events[1].payload["budget_status"], "NORMAL");

  // The sort on hop_seq matters because the two rows come from separate tasks and may be inserted
  // in either order.
  auto hops = wait_rows("SELECT hop_seq, hop_type, payload, elapsed_ms FROM trace_hops ORDER BY hop_seq", 2);
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0][0].as_int(), 0);
  EXPECT_EQ(hops[0][1].as_text(), "INTENT_CLASSIFIED");
  EXPECT_EQ(hops[0][2].as_text(),
            R"({"hop_type":"INTENT_CLASSIFIED","intent":"SEARCH","confidence":0.5,"classifier":"default","elapsed_ms":3})");
  // The column stays NULL although the hop carries 3 ms; that figure is found only in the JSON
  // payload.
  EXPECT_TRUE(hops[0][3].is_null());
  EXPECT_EQ(hops[1][1].as_text(), "COMPLETED");

  // These values differ on purpose from the Completed hop's 9 ms and 2 tokens: the trace row must
  // take 1234 and 0 from this call, not from the hop. The zero must also be stored as 0 and not as
  // NULL.
  obs::complete_trace(pool_, id, "COMPLETED", 1234, 0);
  row = pool_.query_row("SELECT status, total_ms, output_tokens, completed_at IS NOT NULL FROM traces");
  EXPECT_EQ((**row)[0].as_text(), "COMPLETED");
  EXPECT_EQ((**row)[1].as_int(), 1234);
  EXPECT_EQ((**row)[2].as_int(), 0);
  EXPECT_EQ((**row)[3].as_int(), 1);
}

TEST_F(Observability, AFailedEmissionIsLoggedAndTheHopStillStored) {
  const std::string id = obs::start_trace(pool_, "s1", "CHAT", "m");
  // Created before the emission, since it has to be in place when the error is logged.
  zembra::log::Capture capture;
  ThrowingSink sink;
  obs::emit_thought_hop(&sink, pool_, id, 0, obs::Completed{});
  // The exception's own text ends the log line, and the exception does not leave
  // `emit_thought_hop`, or the test would stop before this check.
  EXPECT_TRUE(capture.contains("Failed to emit thought-trace IPC event: window closed"));
  EXPECT_EQ(wait_rows("SELECT hop_seq FROM trace_hops", 1).size(), 1u);
}

TEST_F(Observability, WritesForATraceWithoutRowAreDropped) {
  // A null sink is accepted here, so the hop goes straight to the storing step.
  obs::emit_thought_hop(nullptr, pool_, "no-such-trace", 0, obs::Completed{});
  obs::complete_trace(pool_, "no-such-trace", "FAILED", 1, 0);
  obs::record_prompt_audit(pool_, "no-such-trace", "user", "q", std::nullopt, std::nullopt);
  // Hop rows are written by spawned tasks, so a count taken at once could be zero merely because
  // the write had not run yet. Polling cannot show that a row stays absent, hence the fixed wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM trace_hops")->value().as_int(), 0);
  // Completing an unknown trace must not create a row for it.
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM traces")->value().as_int(), 0);
  EXPECT_EQ(pool_.query_value("SELECT COUNT(*) FROM prompt_audit")->value().as_int(), 0);
}

TEST_F(Observability, AuditFollowsItsSettingAndHashesTheContent) {
  const std::string id = obs::start_trace(pool_, "s1", "SEARCH", "m");
  struct Case {
    std::optional<std::string> setting;  // none: the row deleted
    bool written;
  };
  // With no row the audit is on; of the stored values tried here, only lowercase "true" keeps it
  // on, so "TRUE" and "1" turn it off.
  const Case cases[] = {{"true", true}, {std::nullopt, true}, {"TRUE", false}, {"1", false}, {"yes", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(pool_.execute("DELETE FROM prompt_audit"));
    // Clears the previous case's value, so the case without a setting really finds no row and the
    // others find just their own.
    ASSERT_TRUE(pool_.execute("DELETE FROM observability_config WHERE key = 'audit_enabled'"));
    if (c.setting)
      ASSERT_TRUE(pool_.execute("INSERT INTO observability_config (key, value) VALUES ('audit_enabled', ?1)", {*c.setting}));
    // The trace id must be a real one, otherwise the rows would be dropped for lack of a trace and
    // the cases expecting none would prove nothing about the setting.
    obs::record_prompt_audit(pool_, id, "assistant", "the answer", std::nullopt, std::vector<std::int64_t>{12, 40, 7});
    obs::record_prompt_audit(pool_, id, "user", "the question", std::nullopt, std::nullopt);
    // No polling is needed, as the audit rows are there once the calls return. Sorting by audit_id
    // puts the assistant row first, in the order of writing.
    auto rows = pool_.query("SELECT role, content_hash, token_count, rag_chunk_ids, tool_calls FROM prompt_audit ORDER BY audit_id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), c.written ? 2u : 0u) << c.setting.value_or("<none>");
    if (!c.written) continue;
    EXPECT_EQ((*rows)[0][0].as_text(), "assistant");
    EXPECT_EQ((*rows)[0][1].as_text(), zembra::util::blake3_hex("the answer"));
    EXPECT_TRUE((*rows)[0][2].is_null());
    EXPECT_EQ((*rows)[0][3].as_text(), "[12,40,7]");
    EXPECT_TRUE((*rows)[0][4].is_null());
    // Chunk ids that were not given are stored as NULL, not as an empty JSON list.
    EXPECT_TRUE((*rows)[1][3].is_null());
  }
}

}  // namespace
