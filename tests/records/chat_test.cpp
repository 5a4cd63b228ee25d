// Chat, memory, task and overlay records: the UI's task and persona objects, messages and sessions built
// from rows, prompt lines, scored intent rows and the messaging chats in the prompt.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/chat.h"
#include "records/sqlite_memory.h"

namespace zembra {
namespace {

using namespace records;
using test::MemoryDb;

// Gives success a text of its own, so a call that should have failed shows up as "(ok)" in the
// comparison.
std::string err(const auto& r) { return r ? std::string("(ok)") : r.error().message; }

// The fields are written in the order of the struct, and a missing value becomes null, so the key
// is there in either case.
TEST(TaskAndOverlayRecords, KeysInDeclarationOrderWithNulls) {
  TaskRecord t{"t1", "web_search", std::nullopt, "PENDING", 5, 0, 10, 0, std::nullopt, std::nullopt, "c", std::nullopt};
  EXPECT_EQ(task_queue::serialize_task_record(t),
            R"({"id":"t1","task_type":"web_search","payload":null,"status":"PENDING","priority":5,"step_index":0,)"
            R"("max_steps":10,"retry_count":0,"dead_letter_reason":null,"error_msg":null,"created_at":"c","completed_at":null})");

  // The tool list is itself JSON text held in a string, so it is written as an escaped string and
  // not as a nested array.
  Overlay o{"o1", "Coder", "You code.", true, std::nullopt, R"(["web_search","calc"])", std::nullopt};
  EXPECT_EQ(overlays::serialize_overlay(o),
            R"({"id":"o1","name":"Coder","system_prompt":"You code.","is_active":true,"temperature":null,)"
            R"("allowed_tools":"[\"web_search\",\"calc\"]","rag_weight_bias":null})");
  // JSON has no infinity, so the value is written as null, just like a missing one.
  o.temperature = std::numeric_limits<double>::infinity();
  EXPECT_NE(overlays::serialize_overlay(o).find(R"("temperature":null)"), std::string::npos);
  o.temperature = 0.7;
  EXPECT_NE(overlays::serialize_overlay(o).find(R"("temperature":0.7)"), std::string::npos);
}

class ChatRows : public ::testing::Test {
 protected:
  void SetUp() override {
    // The columns have no declared type, so SQLite stores each value as given. That lets the last
    // session row hold numbers where text is expected and text where a count is expected.
    db_.exec(
        "CREATE TABLE m (role, content, model_used, timestamp, ts, is_archived);"
        "INSERT INTO m VALUES ('user', 'hi', NULL, 't1', 't1', 0);"
        "INSERT INTO m VALUES ('assistant', 'hello', 'llama', 't2', 't2', 1);"
        "CREATE TABLE s (session_id, title, msg_count, ts, is_pinned, session_type);"
        "INSERT INTO s VALUES (NULL, 'Default', 3, 't', 0, NULL);"
        "INSERT INTO s VALUES ('s1', 'Work', 2, 't2', 1, 'agent');"
        "INSERT INTO s VALUES (7, 5, 'x', 9, 'yes', 3);");
  }
  MemoryDb db_;
};

TEST_F(ChatRows, MessagesFromBothQueriesHaveTheSameKeys) {
  // The two queries name the time column differently, yet both give the key "timestamp". Here the
  // keys come out in alphabetical order, because nlohmann::json sorts them.
  auto history = chat::history_rows_to_json(db_.prepare("SELECT role, content, model_used, timestamp, is_archived FROM m"));
  auto session = chat::session_messages_to_json(db_.prepare("SELECT role, content, model_used, ts, is_archived FROM m"));
  ASSERT_TRUE(history && session);
  EXPECT_EQ(history->dump(), session->dump());
  EXPECT_EQ(history->dump(),
            R"([{"content":"hi","is_archived":false,"model":null,"role":"user","timestamp":"t1"},)"
            R"({"content":"hello","is_archived":true,"model":"llama","role":"assistant","timestamp":"t2"}])");

  // No column of this row has the expected type. The history reader stops at the first of them and
  // fails as a whole, while the session reader puts in a default for each: empty text, null or
  // false.
  db_.exec("INSERT INTO m VALUES (1, X'00', 5, 2, 2, 'no')");
  EXPECT_EQ(err(chat::history_rows_to_json(db_.prepare("SELECT role, content, model_used, timestamp, is_archived FROM m"))),
            "Invalid column type Integer at index: 0, name: role");
  auto lenient = chat::session_messages_to_json(db_.prepare("SELECT role, content, model_used, ts, is_archived FROM m"));
  ASSERT_TRUE(lenient) << err(lenient);
  EXPECT_EQ((*lenient)[2].dump(), R"({"content":"","is_archived":false,"model":null,"role":"","timestamp":""})");
}

TEST_F(ChatRows, SessionListsAndTheirDefaults) {
  // The first row shows the defaults for NULL: no id and the type "chat". In the third row the
  // wrong types are replaced one by one, so a bad value does not cost the row or the list.
  auto active = chat::session_rows_to_json(db_.prepare("SELECT * FROM s"));
  ASSERT_TRUE(active) << err(active);
  EXPECT_EQ(active->dump(),
            R"([{"count":3,"is_pinned":false,"session_id":null,"session_type":"chat","title":"Default","ts":"t"},)"
            R"({"count":2,"is_pinned":true,"session_id":"s1","session_type":"agent","title":"Work","ts":"t2"},)"
            R"({"count":0,"is_pinned":false,"session_id":null,"session_type":"chat","title":"","ts":""}])");
  auto archived = chat::archived_session_rows_to_json(db_.prepare("SELECT session_id, title, msg_count, ts FROM s"));
  ASSERT_TRUE(archived);
  // This query has no pin column, so is_pinned is false even for s1, which is pinned in the table.
  EXPECT_EQ((*archived)[1].dump(), R"({"count":2,"is_pinned":false,"session_id":"s1","title":"Work","ts":"t2"})");
  EXPECT_FALSE((*archived)[0].contains("session_type"));
}

TEST_F(ChatRows, TranscriptLinesAndPromptHistoryKeepOnlyUserAndAssistant) {
  // Three rows that both readers must pass over: another role, a role with a capital letter, since
  // the comparison is exact, and a user row whose content is a number.
  db_.exec("INSERT INTO m VALUES ('system', 'rules', NULL, 't', 't', 0);"
           "INSERT INTO m VALUES ('User', 'x', NULL, 't', 't', 0);"
           "INSERT INTO m VALUES ('user', 5, NULL, 't', 't', 0);");
  std::vector<std::string> lines;
  std::vector<std::string> prompt;
  auto r = for_each_row(db_.prepare("SELECT role, content FROM m ORDER BY rowid"), [&](const Row& row) -> Result<void> {
    // An empty result skips the row without ending the loop. The transcript writes the role in
    // capitals, the prompt history leaves it as stored.
    if (auto l = query::semantic::read_transcript_line(row)) lines.push_back(*l);
    if (auto h = query::pipeline::read_history_row(row)) prompt.push_back(h->dump());
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"USER: hi", "ASSISTANT: hello"}));
  EXPECT_EQ(prompt, (std::vector<std::string>{R"({"content":"hi","role":"user"})",
                                              R"({"content":"hello","role":"assistant"})"}));
}

TEST(Similarity, CosineAndSquaredDistanceRules) {
  const std::vector<float> q = {1, 0, 0}, same = {2, 0, 0}, orth = {0, 1, 0}, zero = {0, 0, 0}, shorter = {1, 0};
  // Length does not matter to the cosine: a vector twice as long in the same direction still gives
  // 1.
  EXPECT_FLOAT_EQ(cosine_similarity(q, same), 1.0f);
  EXPECT_FLOAT_EQ(cosine_similarity(q, orth), 0.0f);
  // Unequal lengths, a zero vector and empty input give exactly 0. For the last two the formula
  // would divide by zero.
  EXPECT_EQ(cosine_similarity(q, shorter), 0.0f);
  EXPECT_EQ(cosine_similarity(zero, q), 0.0f);
  EXPECT_EQ(cosine_similarity({}, {}), 0.0f);
  EXPECT_EQ(squared_distance(q, q), 0.0f);
  // The root is not taken: 1 + 1 gives 2, not 1.41.
  EXPECT_FLOAT_EQ(squared_distance(q, orth), 2.0f);
  // Only the first two values are compared: (1 - 0)² + (2 - 2)² = 1.
  EXPECT_FLOAT_EQ(squared_distance(std::vector<float>{1, 2, 3}, std::vector<float>{0, 2}), 1.0f);  // shorter length
  // With nothing to compare the distance is 0, the same as for equal vectors. A caller that treats
  // 0 as a perfect match has to check the lengths itself.
  EXPECT_EQ(squared_distance(std::vector<float>(384, 1.0f), {}), 0.0f);
}

TEST(IntentRows, ScoredOrSkipped) {
  MemoryDb db;
  db.exec("CREATE TABLE im (id, embedding, source, confidence, intent)");
  const std::vector<float> q(384, 0.5f);
  const auto full = floats_to_blob(q);
  // One float short of the 384 the question has, so this row can be read but not compared.
  std::vector<std::uint8_t> short_blob = floats_to_blob(std::vector<float>(383, 0.5f));
  auto* ins = db.prepare("INSERT INTO im VALUES (?1, ?2, ?3, ?4, ?5)");
  auto insert = [&](sqlite3_int64 id, const std::vector<std::uint8_t>& blob, const char* source, double conf) {
    sqlite3_bind_int64(ins, 1, id);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the blob need not outlive the call.
    sqlite3_bind_blob(ins, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    // A null source stores the number 9, which gives a column that is not text.
    if (source) sqlite3_bind_text(ins, 3, source, -1, SQLITE_TRANSIENT);
    else sqlite3_bind_int(ins, 3, 9);
    sqlite3_bind_double(ins, 4, conf);
    sqlite3_bind_text(ins, 5, "weather", -1, SQLITE_TRANSIENT);
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
    // The statement is used again for the next row. A reset alone keeps the old values bound, so
    // they are cleared as well.
    sqlite3_reset(ins);
    sqlite3_clear_bindings(ins);
  };
  auto with_tail = full;
  with_tail.push_back(0x7f);  // 1,537 bytes: 384 floats, the last byte ignored
  insert(1, full, "user", 0.9);
  insert(2, short_blob, "llm", 0.5);
  insert(3, with_tail, nullptr, 0.1);  // source not text: skipped by the memory reader only
  std::vector<std::string> seen;
  // The three readers take their values from the same row, so the column order of the table
  // matters to SELECT *.
  auto r = for_each_row(db.prepare("SELECT * FROM im ORDER BY id"), [&](const Row& row) -> Result<void> {
    auto m = intent_memory::read_memory_row(row, q);
    auto e = intent_memory::read_embedding_row(row, q);
    auto l = intent_memory::read_labelled_embedding_row(row, q);
    // One string per row shows the three readers side by side, with "-" where a reader skipped the
    // row.
    seen.push_back(fmt::format("{}:{}:{}:{}", m ? fmt::format("{:.3f}", m->similarity) : "-",
                               e ? fmt::format("{}={:.3f}", e->id, e->similarity) : "-",
                               l ? fmt::format("{}={:.3f}", l->intent, l->similarity) : "-",
                               m ? m->source : "-"));
    return {};
  });
  ASSERT_TRUE(r);
  // The short blob is kept with similarity 0 and not skipped. In the third row the extra byte does
  // no harm, and only the memory reader, which needs the source, leaves the row out.
  EXPECT_EQ(seen, (std::vector<std::string>{"1.000:1=1.000:weather=1.000:user", "0.000:2=0.000:weather=0.000:llm",
                                            "-:3=1.000:weather=1.000:-"}));
}

TEST(MessagingChats, RenderedAsCompactJsonValues) {
  // The unknown key "other" is ignored. The second chat lacks its name and conversation, and the
  // third item is not an object at all.
  auto chats = recent_chats_from(nlohmann::json::parse(
      R"([{"name":"Ana","unread":2,"conversation":"See you","other":1},{"unread":0.5},"not an object"])"));
  auto texts = query::pipeline::format_messaging_chat(chats);
  // Values are printed as JSON, so text keeps its quotes, 0.5 stays a fraction and a missing value
  // reads null. An item that is not an object still gets its entry, with null in each place.
  EXPECT_EQ(texts, (std::vector<std::string>{"Chat: \"Ana\" (2 unread)\n\"See you\"", "Chat: null (0.5 unread)\nnull",
                                             "Chat: null (null unread)\nnull"}));
  EXPECT_TRUE(query::pipeline::format_messaging_chat(recent_chats_from(nlohmann::json::array())).empty());
}

}  // namespace
}  // namespace zembra
