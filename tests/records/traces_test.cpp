// Trace viewer rows and the two live thought-trace fields.
#include <gtest/gtest.h>

#include <limits>

#include "records/sqlite_memory.h"
#include "records/traces.h"

namespace zembra {
namespace {

using namespace records;
using test::MemoryDb;

TEST(TraceRows, OpenTracesAndUndecodableColumns) {
  MemoryDb db;
  // The columns have no declared type, so SQLite stores the values as given: trace_id 3 stays an
  // integer and total_ms 'x' stays text. In that third row trace_id and session_id fall back to
  // "", completed_at and total_ms to null.
  db.exec(
      "CREATE TABLE traces (trace_id, session_id, intent, model_id, status, started_at,"
      " completed_at, total_ms);"
      "INSERT INTO traces VALUES ('t1','s','chat','m','RUNNING','a',NULL,NULL);"
      "INSERT INTO traces VALUES ('t2','s','chat','m','DONE','a','b',1200);"
      "INSERT INTO traces VALUES (3,NULL,'i','m','DONE','a',4,'x');");
  // Rowid order is insertion order here, which the comparison of the whole dump relies on.
  auto rows = diagnostics::trace_rows_to_json(db.prepare("SELECT * FROM traces ORDER BY rowid"));
  ASSERT_TRUE(rows);
  // Keys come out alphabetically, not in column order.
  EXPECT_EQ(rows->dump(),
            R"([{"completed_at":null,"intent":"chat","model_id":"m","session_id":"s","started_at":"a","status":"RUNNING","total_ms":null,"trace_id":"t1"},)"
            R"({"completed_at":"b","intent":"chat","model_id":"m","session_id":"s","started_at":"a","status":"DONE","total_ms":1200,"trace_id":"t2"},)"
            R"({"completed_at":null,"intent":"i","model_id":"m","session_id":"","started_at":"a","status":"DONE","total_ms":null,"trace_id":""}])");
}

TEST(TraceRows, HopPayloadIsParsedAndAuditIdsAreNot) {
  MemoryDb db;
  db.exec(
      "CREATE TABLE hops (hop_seq, hop_type, payload, elapsed_ms, created_at);"
      "INSERT INTO hops VALUES (1,'retrieve','{\"k\":[1,2]}',NULL,'c');"
      "INSERT INTO hops VALUES (2,'answer','plain words',5,'c');"
      "INSERT INTO hops VALUES ('x','t','',5,'c');"
      "INSERT INTO hops VALUES (4,'t',NULL,5,'c');"
      "INSERT INTO hops VALUES (5,'t',' \"s\" ',5,'c');"
      "CREATE TABLE audit (role, content_hash, token_count, rag_chunk_ids, created_at);"
      "INSERT INTO audit VALUES ('user','h',12,'[1,2,3]','c');"
      "INSERT INTO audit VALUES ('system','h',NULL,NULL,'c');");
  auto hops = diagnostics::hop_rows_to_json(db.prepare("SELECT * FROM hops ORDER BY rowid"));
  ASSERT_TRUE(hops);
  EXPECT_EQ((*hops)[0].dump(), R"({"created_at":"c","elapsed_ms":null,"hop_seq":1,"hop_type":"retrieve","payload":{"k":[1,2]}})");
  // Text that does not parse as JSON gives null, just like empty text or NULL, and the row is
  // still returned.
  EXPECT_TRUE((*hops)[1]["payload"].is_null());
  // The text 'x' is no number, and hop_seq then falls back to 0, where elapsed_ms would be null.
  EXPECT_EQ((*hops)[2]["hop_seq"], 0);
  EXPECT_TRUE((*hops)[2]["payload"].is_null());
  EXPECT_TRUE((*hops)[3]["payload"].is_null());
  // Spaces around the JSON are accepted, and the payload is the parsed string without its quotes.
  EXPECT_EQ((*hops)[4]["payload"], "s");
  // rag_chunk_ids holds JSON text too, but it is passed on as one string, so the dump shows
  // "[1,2,3]" in quotes.
  auto audit = diagnostics::audit_rows_to_json(db.prepare("SELECT * FROM audit ORDER BY rowid"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->dump(),
            R"([{"content_hash":"h","created_at":"c","rag_chunk_ids":"[1,2,3]","role":"user","token_count":12},)"
            R"({"content_hash":"h","created_at":"c","rag_chunk_ids":null,"role":"system","token_count":null}])");
}

TEST(ThoughtHopFields, BudgetStatusAndScores) {
  std::string out;
  JsonWriter w(out);
  // The field functions add a name and a value to an object the caller has opened, so begin_object
  // and end_object must enclose them.
  w.begin_object();
  observability::serialize_budget_status_field(w, BudgetStatus::Throttled);
  // NaN and infinity become null instead of being skipped: five scores give five entries, and each
  // keeps its index.
  const float scores[] = {0.1f, 1.0f, std::numeric_limits<float>::quiet_NaN(), -2.5f,
                          std::numeric_limits<float>::infinity()};
  observability::serialize_scores_field(w, scores);
  w.end_object();
  EXPECT_EQ(out, R"({"budget_status":"THROTTLED","scores":[0.1,1.0,null,-2.5,null]})");
  std::string empty;
  JsonWriter e(empty);
  e.begin_object();
  observability::serialize_budget_status_field(e, BudgetStatus::Degraded);
  // Without scores the member is still written, as an empty array.
  observability::serialize_scores_field(e, {});
  e.end_object();
  EXPECT_EQ(empty, R"({"budget_status":"DEGRADED","scores":[]})");
  EXPECT_EQ(enum_text(BudgetStatus::Normal), "NORMAL");
}

}  // namespace
}  // namespace zembra
