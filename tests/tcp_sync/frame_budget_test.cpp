// The tree budget of a request frame: real change sets pass, bodies built to balloon into a tree do not.
#include "tcp_sync/frame_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace zembra::tcp_sync {
namespace {

// Builds a text of at least `bytes` characters before the last comma gives way to `tail`. `bytes`
// must be larger than the head, or pop_back() would cut the head instead of a comma. For "[",
// "{}", "]" and 1 MiB, each round adds 3 characters, so 349,525 empty objects fit.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t bytes) {
  std::string out(head);
  while (out.size() < bytes) {
    out += item;
    out += ',';
  }
  out.pop_back();
  out += tail;
  return out;
}

TEST(FrameBudget, RealChangeSetsPassAndBalloonsAreRefused) {
  const std::string row =
      R"({"table":"documents","pk":"0a0b0c0d0e0f101112131415161718191a1b1c1d","cid":"filename","val":"quarterly report.pdf",)"
      R"("col_version":1,"db_version":17,"site_id":"5f0e2d3c4b5a49688776655443322110","cl":1,"seq":0})";
  struct Case {
    const char* what;
    std::string text;
    bool passes;
  };
  // The large change set passes because its size lies in long strings, while the refused lists
  // spend a few bytes on each value. The texts cut short show that a missing end is refused as
  // well.
  const Case cases[] = {
      {"a change set of 2,000 rows", repeated(R"({"org_id":"o","node_id":"n","changes":[)", row, "]}", 2000 * row.size()), true},
      {"a small frame", R"({"org_id":"o","node_id":"n","changes":[]})", true},
      {"empty objects", repeated("[", "{}", "]", 1 << 20), false},
      {"empty arrays", repeated("[", "[]", "]", 1 << 20), false},
      {"empty strings", repeated("[", R"("")", "]", 1 << 20), false},
      {"one-letter members", repeated("{", R"("a":1)", "}", 1 << 20), false},
      {"nested deeper than the cap", std::string(100, '[') + std::string(100, ']'), false},
      {"not JSON", "{nope", false},
      {"empty objects without the closing bracket", repeated("[", "{}", "", 1 << 20), false},
      {"a change set cut short", repeated(R"({"org_id":"o","node_id":"n","changes":[)", row, "", 2000 * row.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = check_tree_budget(c.text);
    EXPECT_EQ(r.has_value(), c.passes) << (r ? "" : r.error().message);
    if (!r) {
      // Either wording will do, since a broken text may exceed the budget before its syntax error
      // is reached.
      EXPECT_TRUE(r.error().message.starts_with("frame too complex: ") ||
                  r.error().message.starts_with("frame refused: not JSON ("))
          << r.error().message;
    }
  }
}

}  // namespace
}  // namespace zembra::tcp_sync
