// The task and overlay row readers on literal result rows (every type SQLite can hand them) and on the
// overlay listing of a real database.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.h"
#include "db/row_statement.h"
#include "db/db_fixture.h"
#include "overlays/overlays.h"
#include "task_queue/task_queue.h"

namespace zembra {
namespace {

db::Connection memory() {
  auto c = db::Connection::open(":memory:");
  EXPECT_TRUE(c);
  return std::move(*c);
}

// One task row from literal values (in the record's column order), read by the reader.
Result<records::TaskRecord> read_task(db::Connection& c, const std::string& values) {
  // SQLite names the columns of a VALUES list column1, column2 and so on. The loop renames them,
  // giving "SELECT column1 AS id, column2 AS task_type, ...", because the reader looks columns up
  // by name. The values need to follow this same order.
  std::string select = "SELECT ";
  int i = 0;
  for (std::string_view name : {"id", "task_type", "payload", "status", "priority", "step_index", "max_steps",
                                "retry_count", "dead_letter_reason", "error_msg", "created_at", "completed_at"}) {
    select += (i ? ", column" : "column") + std::to_string(i + 1) + " AS " + std::string(name);
    ++i;
  }
  auto st = db::RowStatement::prepare(c, select + " FROM (" + values + ")");
  if (!st) return std::unexpected(st.error());
  // The statement has to stand on a row before its columns can be read.
  EXPECT_TRUE(*st->step());
  return task_queue::task_from_row(records::Row(st->get()));
}

TEST(TaskRowReader, ReadsEveryColumnByNameAndRefusesWhatARecordCannotHold) {
  db::Connection c = memory();
  auto read = [&](const std::string& values) { return read_task(c, values); };

  auto full = read("VALUES ('a', 'PLANNING', 'goal', 'PAUSED', 5, 3, 12, 2, 'why', 'boom', '2026-01-01 00:00:00', "
                   "'2026-01-02 00:00:00')");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, (records::TaskRecord{"a", "PLANNING", "goal", "PAUSED", 5, 3, 12, 2, "why", "boom",
                                        "2026-01-01 00:00:00", "2026-01-02 00:00:00"}));

  auto bare = read("VALUES ('b', 'X', NULL, 'PENDING', 0, 0, 10, 0, NULL, NULL, '', NULL)");
  ASSERT_TRUE(bare) << bare.error().message;
  // NULL in the four nullable columns becomes an absent value, whereas the empty created_at below
  // stays an empty string.
  EXPECT_FALSE(bare->payload || bare->dead_letter_reason || bare->error_msg || bare->completed_at);
  EXPECT_EQ(bare->created_at, "");

  // Each entry spoils one column. VALUES literals carry no column affinity, so 'high', 1.5 and 7
  // arrive with their own types and are refused, not converted. A nullable column accepts NULL but
  // no other foreign type, as the blob payload shows. The index in the message counts from zero.
  struct Bad {
    const char* values;
    const char* error;
  } bad[] = {
      {"VALUES (NULL, 'X', NULL, 'PENDING', 0, 0, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Null at index: 0, name: id"},
      {"VALUES ('c', 'X', NULL, NULL, 0, 0, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Null at index: 3, name: status"},
      {"VALUES ('c', 'X', NULL, 'PENDING', 'high', 0, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Text at index: 4, name: priority"},
      {"VALUES ('c', 'X', NULL, 'PENDING', 0, 1.5, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Real at index: 5, name: step_index"},
      {"VALUES ('c', 'X', NULL, 'PENDING', 0, 0, NULL, 0, NULL, NULL, '', NULL)",
       "Invalid column type Null at index: 6, name: max_steps"},
      {"VALUES ('c', 'X', x'01', 'PENDING', 0, 0, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Blob at index: 2, name: payload"},
      {"VALUES ('c', 7, NULL, 'PENDING', 0, 0, 10, 0, NULL, NULL, '', NULL)",
       "Invalid column type Integer at index: 1, name: task_type"},
  };
  for (const auto& b : bad) {
    auto r = read(b.values);
    ASSERT_FALSE(r) << b.values;
    EXPECT_EQ(r.error().message, b.error);
  }
}

TEST(TaskRowReader, AMissingColumnFailsTheRow) {
  db::Connection c = memory();
  auto st = db::RowStatement::prepare(c, "SELECT 'a' AS id, 'X' AS task_type");
  ASSERT_TRUE(*st->step());
  auto r = task_queue::task_from_row(records::Row(st->get()));
  ASSERT_FALSE(r);
  // id and task_type are found, so the first name missing from the result is payload.
  EXPECT_EQ(r.error().message, "no column found for name: payload");
}

class OverlayReader : public test::DbTest {};

TEST_F(OverlayReader, ListingKeepsOrderAndOptionalColumnsBecomeAbsent) {
  db::DbPool pool = open();
  const char* listing =
      "SELECT id, name, system_prompt, is_active, temperature, allowed_tools, rag_weight_bias FROM overlays "
      "ORDER BY created_at ASC";
  // Runs the listing anew at each call. The statement is passed on without a step, since the
  // reader walks the rows itself. The connection and the statement end with the call, so the
  // returned records must not refer to them.
  auto list = [&]() {
    auto conn = pool.acquire();
    auto st = db::RowStatement::prepare(**conn, listing);
    return overlays::overlays_from_rows(st->get());
  };
  auto empty = list();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* id;
    const char* is_active;
    const char* temperature;
    const char* allowed_tools;
    const char* rag;
    // Any non-zero is_active counts as true, here 5 and -1. An optional column of the wrong type,
    // such as 'warm' or a blob, turns into an absent value and does not fail the row. Text that is
    // not valid JSON is kept unchanged.
    records::Overlay want;
  } cases[] = {
      {"a", "1", "0.7", "'[\"web_search\"]'", "'{\"x\":1}'", {"a", "A", "p", true, 0.7, "[\"web_search\"]", "{\"x\":1}"}},
      {"b", "0", "NULL", "NULL", "NULL", {"b", "B", "p", false, std::nullopt, std::nullopt, std::nullopt}},
      {"c", "5", "1", "'not json ['", "x'00'", {"c", "C", "p", true, 1.0, "not json [", std::nullopt}},
      {"d", "-1", "'warm'", "x'01'", "x'02'", {"d", "D", "p", true, std::nullopt, std::nullopt, std::nullopt}},
  };
  int second = 0;
  for (const auto& c : cases) {
    // The varied columns are formatted in as SQL literals so that NULL and blobs keep their type;
    // the id is bound. The growing offset in seconds gives each row a later created_at, which
    // fixes the expected order.
    ASSERT_TRUE(pool.execute(fmt::format("INSERT INTO overlays (id, name, system_prompt, is_active, temperature, "
                                         "allowed_tools, rag_weight_bias, created_at) VALUES (?1, upper(?1), 'p', {}, "
                                         "{}, {}, {}, datetime('2026-01-01', '+{} seconds'))",
                                         c.is_active, c.temperature, c.allowed_tools, c.rag, second++),
                             {c.id}));
  }
  auto got = list();
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), std::size(cases));
  // Serialised texts are compared, so a difference in any written field shows up with the id of
  // its case.
  for (std::size_t i = 0; i < got->size(); ++i)
    EXPECT_EQ(overlays::serialize_overlay((*got)[i]), overlays::serialize_overlay(cases[i].want)) << cases[i].id;

  // A row whose required column cannot be read ends the listing with the reader's text.
  ASSERT_TRUE(pool.execute("INSERT INTO overlays (id, name, system_prompt, is_active, created_at) VALUES "
                           "('e', 'E', 'p', 'yes', '2027-01-01')"));
  auto broken = list();
  ASSERT_FALSE(broken);
  // The row is dated 2027 and so sorts last: four readable rows before it do not save the listing.
  // 'yes' cannot become a number, so SQLite stores it as text even in an integer column.
  EXPECT_EQ(broken.error().message, "Invalid column type Text at index: 3, name: is_active");
  pool.close();
}

}  // namespace
}  // namespace zembra
