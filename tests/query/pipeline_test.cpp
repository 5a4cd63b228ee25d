// The chat turn's small helpers: text splitting and cutting, chat rows into prompt messages, the pieces
// of the intent-memory vote, knowledge patches, the facts block, tool outcomes and stored values.
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <sqlite3.h>

#include "db/connection.h"
#include "records/row.h"
#include "support/test_env.h"
#include "util/utf8.h"

namespace pipeline = zembra::query::pipeline;
using nlohmann::json;

namespace {

using zembra::test::repeat;

// A plain in-memory database whose statements the row functions step.
class Rows {
 public:
  // EXPECT is used here and in prepare() because gtest's ASSERT macros return from the function,
  // which a constructor or a function with a result does not allow.
  Rows() {
    auto c = zembra::db::Connection::open(":memory:");
    EXPECT_TRUE(c);
    conn_ = std::make_unique<zembra::db::Connection>(std::move(*c));
  }
  zembra::db::Connection& conn() { return *conn_; }
  // The pointer returned is borrowed: Rows keeps the statement and finalizes it, so callers must
  // not. Each call gives a fresh statement, which matters because the row functions step theirs to
  // the end. After a failed prepare the result is null.
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn_->handle(), sql.c_str(), -1, &raw, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn_->handle());
    stmts_.emplace_back(raw);
    return raw;
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<zembra::db::Connection> conn_;
  // Declared after conn_ so that it is destroyed first: SQLite wants statements finalized before
  // their connection is closed.
  std::vector<std::unique_ptr<sqlite3_stmt, Finalize>> stmts_;
};

TEST(PipelineText, SplitTruncateReplace) {
  // White space is meant in the Unicode sense: the no-break space and the ideographic space
  // separate words too, and a run of blanks yields no empty words. The results are views, so the
  // text must outlive them.
  EXPECT_EQ(pipeline::split_words("  a\u00a0 b\u3000c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(pipeline::split_words("").empty());
  EXPECT_TRUE(pipeline::split_words(" \t ").empty());

  const std::string two_hundred = repeat("x", 200);
  EXPECT_EQ(pipeline::truncate_chars(two_hundred, 200), two_hundred);
  // The emoji takes four bytes but counts as one character: 199 + 1 fills the limit of 200, and
  // only the "y" is cut. Counting bytes would split the emoji.
  EXPECT_EQ(pipeline::truncate_chars(repeat("x", 199) + "\U0001F600" + "y", 200), repeat("x", 199) + "\U0001F600");
  EXPECT_EQ(pipeline::truncate_chars("", 5), "");
  EXPECT_EQ(pipeline::truncate_chars("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");

  // Letters and numbers of any script stay, including the fraction and the Roman numeral, while
  // punctuation, the underscore and emoji become blanks.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"what's new?", "what s new "},
      {"na\u00efve", "na\u00efve"},
      {"\u6771\u4eac", "\u6771\u4eac"},
      {"a-b_c", "a b c"},
      {"\u00bd\u2167 3", "\u00bd\u2167 3"},
      {"\U0001F600x", " x"},     // one blank per character, not per byte
      {"a\xff" "b", "a b"},      // an ill-formed byte is one non-alphanumeric character
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pipeline::replace_non_alphanumeric(c.in), c.out) << c.in;
    // The number of characters must not change, even though the number of bytes may: "what's new?"
    // has 11 before and after. The ill-formed byte counts as one on both sides.
    EXPECT_EQ(zembra::utf8::char_count(pipeline::replace_non_alphanumeric(c.in)), zembra::utf8::char_count(c.in));
  }
}

TEST(PipelineHistory, RowsNewestFirstBecomeMessagesOldestFirst) {
  Rows db;
  // The rows come newest first, as a history query with a limit would deliver them, and both
  // functions turn them round.
  const std::string rows =
      "SELECT 'assistant' AS role, 'b' AS content UNION ALL SELECT 'tool', 'x' UNION ALL SELECT 'user', 'a'";
  auto messages = pipeline::rows_to_messages(db.prepare(rows));
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages, (std::vector<pipeline::HistoryMessage>{{"user", "a"}, {"tool", "x"}, {"assistant", "b"}}));

  // Unlike rows_to_messages, this one drops the tool row and gives JSON objects ready for a
  // request.
  auto chat = pipeline::collect_history_messages(db.prepare(rows));
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->size(), 2u);
  EXPECT_EQ((*chat)[0], json({{"role", "user"}, {"content", "a"}}));
  EXPECT_EQ((*chat)[1], json({{"role", "assistant"}, {"content", "b"}}));
}

TEST(PipelineHistory, RowsThatDoNotReadAsTextAreSkipped) {
  Rows db;
  // The BLOB content and the integer role do not read as text, so both functions skip those rows
  // and carry on. 'User' is text and survives the first function, but the second compares roles
  // with case and drops it.
  const std::string rows =
      "SELECT 'user' AS role, 'last' AS content UNION ALL SELECT 'assistant', x'00ff' "
      "UNION ALL SELECT 7, 'seven' UNION ALL SELECT 'User', 'capital' UNION ALL SELECT 'user', 'first'";
  auto messages = pipeline::rows_to_messages(db.prepare(rows));
  ASSERT_TRUE(messages);
  EXPECT_EQ(*messages,
            (std::vector<pipeline::HistoryMessage>{{"user", "first"}, {"User", "capital"}, {"user", "last"}}));
  auto chat = pipeline::collect_history_messages(db.prepare(rows));
  ASSERT_TRUE(chat);
  EXPECT_EQ(json(*chat), json::parse(R"([{"role":"user","content":"first"},{"role":"user","content":"last"}])"));

  // A query without rows is a success with an empty list, not an error.
  auto empty = pipeline::rows_to_messages(db.prepare("SELECT 'user' AS role, 'x' AS content WHERE 0"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PipelineHistory, CountsCharactersOfContent) {
  const std::vector<json> messages = {
      {{"role", "user"}, {"content", "h\u00e9llo"}},                        // 5
      {{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "\u00e9"}}})}},  // compact JSON
      {{"role", "assistant"}},                                              // "null"
  };
  // nlohmann sorts object keys, so "text" comes before "type" although it was given second. The
  // compact form has 28 characters, which makes the sum 5 + 28 + 4 = 37.
  const std::size_t array_chars = zembra::utf8::char_count(R"([{"text":"é","type":"text"}])");
  EXPECT_EQ(pipeline::count_message_chars(messages), 5 + array_chars + 4);
  // The second argument is a starting value added to the sum: 10 + 37 = 47.
  EXPECT_EQ(pipeline::count_message_chars(messages, 10), 15 + array_chars + 4);
  EXPECT_EQ(pipeline::count_message_chars({}, 3), 3u);
}

TEST(PipelineVote, ScoresReadableRowsInRowOrder) {
  Rows db;
  ASSERT_TRUE(db.conn().exec("CREATE TABLE intent_memory (embedding BLOB, intent TEXT)"));
  // Against the question {1, 0} these are the same direction, a right angle, a vector of another
  // length, a zero vector and a row without an intent. Two more rows follow, so seven go in and
  // four come out.
  const std::vector<std::pair<std::vector<float>, const char*>> rows = {
      {{1, 0}, "Chat"}, {{0, 1}, "Search"}, {{1, 1, 1}, "Search"}, {{0, 0}, "Chat"}, {{-1, 0}, nullptr}};
  for (const auto& [v, intent] : rows)
    ASSERT_TRUE(db.conn().execute("INSERT INTO intent_memory VALUES (?1, ?2)",
                                  {zembra::db::Blob(zembra::records::floats_to_blob(v)),
                                   intent ? zembra::db::Value(intent) : zembra::db::Value(nullptr)}));
  ASSERT_TRUE(db.conn().execute("INSERT INTO intent_memory VALUES (NULL, 'Chat')"));
  // The bytes would spell a valid label, but the column's type decides: a BLOB is not read as
  // text.
  ASSERT_TRUE(db.conn().execute("INSERT INTO intent_memory VALUES (?1, x'43686174')",  // the bytes of "Chat"
                                {zembra::db::Blob(zembra::records::floats_to_blob(std::vector<float>{1, 0}))}));

  const std::vector<float> question = {1, 0};
  auto examples = pipeline::collect_intent_examples(
      db.prepare("SELECT embedding, intent FROM intent_memory ORDER BY rowid"), question);
  ASSERT_TRUE(examples);
  ASSERT_EQ(examples->size(), 4u);  // NULL intent, NULL embedding and a BLOB intent are skipped
  EXPECT_FLOAT_EQ((*examples)[0].similarity, 1.0f);
  EXPECT_EQ((*examples)[0].intent, "Chat");
  EXPECT_FLOAT_EQ((*examples)[1].similarity, 0.0f);
  // A vector that cannot be compared is kept with similarity 0 and not skipped, so its label is
  // still in the list. The value is set and not computed, hence the exact comparison here and for
  // the zero norm.
  EXPECT_EQ((*examples)[2].similarity, 0.0f);  // lengths differ
  EXPECT_EQ((*examples)[2].intent, "Search");
  EXPECT_EQ((*examples)[3].similarity, 0.0f);  // zero norm
}

TEST(PipelineVote, MaxCountWalksEveryEntry) {
  pipeline::LabelCounts counts = {{"Chat", 2}, {"Search", 1}};
  // The walk remembers its position. next_map_entry takes one entry, and max_count_entry starts
  // from that entry as the best so far and uses up the rest, so nothing is left afterwards.
  pipeline::LabelWalk walk(counts);
  auto first = pipeline::next_map_entry(walk);
  ASSERT_TRUE(first);
  EXPECT_EQ(pipeline::max_count_entry(walk, *first), (pipeline::LabelCount{"Chat", 2}));
  EXPECT_FALSE(pipeline::next_map_entry(walk));

  // A tie is won by one of the tied labels, whichever the map visits last.
  pipeline::LabelCounts tie = {{"Chat", 1}, {"Search", 1}, {"Other", 0}};
  pipeline::LabelWalk tie_walk(tie);
  // Dereferencing without a check works because this map has three entries. For an empty map
  // next_map_entry gives nothing, as shown below, so a caller has to test it before asking for the
  // maximum.
  auto best = pipeline::max_count_entry(tie_walk, *pipeline::next_map_entry(tie_walk));
  EXPECT_EQ(best.second, 1u);
  EXPECT_TRUE(best.first == "Chat" || best.first == "Search");

  pipeline::LabelCounts none;
  pipeline::LabelWalk empty(none);
  EXPECT_FALSE(pipeline::next_map_entry(empty));
}

TEST(PipelineKnowledge, MatchesKeywordsAsStoredAndTitlesLowerCased) {
  // A match means that the question contains the text, even inside a word: "vault" is found in
  // "vaulted". Keywords are not lower-cased, so "Pricing" misses a lower-case question, while the
  // same word as a title hits. Empty text is contained in any question. Keywords that are not
  // strings are passed over, and a "keywords" value that is not an array is ignored.
  struct Case {
    const char* entry;
    const char* question;
    bool matches;
  } cases[] = {
      {R"({"keywords":["Pricing"]})", "what is the pricing", false},
      {R"({"title":"Pricing"})", "what is the pricing", true},
      {R"({"keywords":["price"]})", "what is the price", true},
      {R"({"keywords":[""]})", "anything", true},
      {R"({"title":""})", "anything", true},
      {R"({"title":"Vault"})", "my vaults are vaulted", true},
      {R"({"keywords":[3, null, "gold"]})", "gold price", true},
      {R"({"keywords":"gold"})", "gold price", false},
      {R"({"title":7, "keywords":["x"]})", "gold", false},
      {R"({"title":"\u00c9COLE"})", "\u00e9cole fees", true},
      {R"(["not an object"])", "anything", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipeline::knowledge_patch_matches(json::parse(c.entry), c.question), c.matches) << c.entry;

  // Titles "A" and "a" both become "a", which "a question" contains; it has no "b". The third
  // entry has no content and is still a hit, as content plays no part in matching.
  const json entries = json::parse(R"([{"title":"A","content":"1"},{"title":"B","content":"2"},{"title":"a"}])");
  auto hits = pipeline::filter_by_keywords(entries, "a question");
  ASSERT_EQ(hits.size(), 2u);
  // Hits are pointers into the array passed in, in its order, so the array must stay alive and
  // unchanged while they are used.
  EXPECT_EQ(hits[0], &entries[0]);
  EXPECT_EQ(hits[1], &entries[2]);
  EXPECT_TRUE(pipeline::filter_by_keywords(json::object(), "a").empty());
}

TEST(PipelineKnowledge, RendersDocsWithContent) {
  // Entries whose content is missing or not a string produce nothing, which removes the second and
  // the fifth. A missing or non-string title falls back to the standard heading.
  const json entries = json::parse(R"([{"content":"x"},{"title":"T"},{"title":"T","content":"y"},{"title":5,"content":"z"},{"content":3}])");
  EXPECT_EQ(pipeline::collect_knowledge_docs(entries),
            (std::vector<std::string>{"**ZEMBRA Information**\n\nx", "**T**\n\ny", "**ZEMBRA Information**\n\nz"}));
}

TEST(PipelineFacts, CategoriesInByteOrderWithBlanksForUnderscores) {
  // The order is that of the map's keys before underscores become blanks. A category without facts
  // still yields its heading and line break. The fact lines arrive already indented and are just
  // joined.
  const std::map<std::string, std::vector<std::string>> facts = {
      {"user_profile", {"  - name: Ana", "  - city: Lyon"}},
      {"business", {"  - firm: Acme"}},
      {"business_contact", {}},
  };
  EXPECT_EQ(pipeline::collect_map_values(facts),
            (std::vector<std::string>{"[business]\n  - firm: Acme", "[business contact]\n",
                                      "[user profile]\n  - name: Ana\n  - city: Lyon"}));
}

TEST(PipelineTools, OutcomesRenderAsToolMessages) {
  // An outcome made this way is a failure: its last field is false, and that field picks the form
  // of the message. An error follows its label on the same line, a result starts on a new one.
  auto failed = pipeline::new_tool_result("fs_read", "denied");
  EXPECT_EQ(failed, (pipeline::ToolOutcome{"fs_read", "denied", false}));
  EXPECT_EQ(pipeline::tool_result_message(failed), json({{"role", "tool"}, {"content", "TOOL_ERROR[fs_read]: denied"}}));
  EXPECT_EQ(pipeline::tool_result_message({"fs_read", "ok", true}),
            json({{"role", "tool"}, {"content", "TOOL_RESULT[fs_read]:\nok"}}));
}

TEST(PipelineStored, CitationsJson) {
  // Without citations there is no text at all, not even "[]", so the caller can tell the two
  // apart.
  EXPECT_EQ(pipeline::citations_json({}), std::nullopt);
  // Keys come out sorted although source_path was given first, and a null value is written and not
  // left out.
  const std::vector<json> citations = {
      {{"source_path", "/v/a.pdf"}, {"filename", "a.pdf"}, {"chunk_id", 4}, {"indexed_by_node_id", nullptr}},
      {{"chunk_id", -1}, {"filename", "Example"}, {"source_path", "https://example.org/"}},
  };
  EXPECT_EQ(pipeline::citations_json(citations),
            R"([{"chunk_id":4,"filename":"a.pdf","indexed_by_node_id":null,"source_path":"/v/a.pdf"},)"
            R"({"chunk_id":-1,"filename":"Example","source_path":"https://example.org/"}])");
  // A file name that is not UTF-8 is stored with U+FFFD, never as an empty column.
  const std::vector<json> odd = {{{"chunk_id", 1}, {"filename", "r\xe9sum\xe9.pdf"}}};
  EXPECT_EQ(pipeline::citations_json(odd), "[{\"chunk_id\":1,\"filename\":\"r\uFFFDsum\uFFFD.pdf\"}]");
}

TEST(PipelineStored, DropZeroEmbedding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(pipeline::drop_zero_embedding(std::nullopt), std::nullopt);
  EXPECT_EQ(pipeline::drop_zero_embedding(std::vector<float>{}), std::nullopt);
  // Negative zero compares equal to zero, so this vector still counts as all zeros and is dropped.
  EXPECT_EQ(pipeline::drop_zero_embedding(std::vector<float>{0.0f, -0.0f}), std::nullopt);
  // NaN is not equal to zero, so it keeps the vector. The check uses isnan because NaN does not
  // equal itself and comparing whole vectors would fail.
  auto kept = pipeline::drop_zero_embedding(std::vector<float>{0.0f, nan});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::isnan((*kept)[1]));
  EXPECT_EQ(pipeline::drop_zero_embedding(std::vector<float>{0.0f, 0.5f}), (std::vector<float>{0.0f, 0.5f}));
}

TEST(PipelineStored, StatementErrorTextIsTheDatabaseMessage) {
  Rows db;
  auto bad = db.conn().execute("INSERT INTO missing VALUES (1)");
  auto r = pipeline::statement_error_text(bad);
  ASSERT_FALSE(r);
  // The error carries SQLite's own message with no prefix; a successful result passes through as a
  // success.
  EXPECT_EQ(r.error().message, "no such table: missing");
  EXPECT_TRUE(pipeline::statement_error_text(db.conn().execute("SELECT 1")));
}

}  // namespace
