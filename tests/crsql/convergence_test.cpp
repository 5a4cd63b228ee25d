// Three replicas edit at random and exchange change sets in random orders, cut into frames, some of them
// lost; at the end they agree.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "crsql/replica.h"
#include "support/test_env.h"

namespace zembra {
namespace {

using test::Replica;

// Every row by identity with its column values (local ids aside), one text per table.
std::string state_of(Replica& r) {
  const char* queries[] = {
      "SELECT group_concat(source || '|' || external_id || '|' || title || '|' || quote(size), ';') FROM "
      "(SELECT * FROM docs ORDER BY source, external_id)",
      "SELECT group_concat(hash || '|' || name || '|' || deleted || '|' || model, ';') FROM "
      "(SELECT * FROM files WHERE hash IS NOT NULL ORDER BY hash)",
      "SELECT group_concat(h || '|' || idx || '|' || content, ';') FROM "
      "(SELECT f.hash AS h, p.idx, p.content FROM parts p JOIN files f ON f.id = p.file_id "
      " WHERE f.hash IS NOT NULL ORDER BY f.hash, p.idx)",
      "SELECT group_concat(name || '|' || quote(color) || '|' || quote(weight), ';') FROM (SELECT * FROM tags ORDER BY name)",
  };
  std::string out;
  for (const char* q : queries) {
    auto v = r.pool.query_value(q);
    EXPECT_TRUE(v) << q;
    out += (v && *v ? (*v)->as_text() : "") + "\n";
  }
  return out;
}

struct World {
  std::mt19937_64 rng;
  std::vector<Replica>& replicas;
  std::int64_t marks[3][3] = {};  // marks[from][to]: the last version of `from` that `to` has

  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
  std::string word(const char* prefix, int n) { return prefix + std::to_string(pick(n)); }

  void edit(Replica& r) {
    const std::string hash = word("h", 4), idx = std::to_string(pick(3)), text = word("v", 50);
    const std::string src = word("s", 2), ext = word("e", 3), tag = word("t", 3);
    std::string sql;
    switch (pick(14)) {
      case 0: sql = "INSERT OR IGNORE INTO docs (source, external_id, title, size) VALUES (?1, ?2, ?3, ?4)"; break;
      case 1: sql = "UPDATE docs SET title = ?3 WHERE source = ?1 AND external_id = ?2"; break;
      case 2: sql = "UPDATE docs SET size = NULL WHERE source = ?1"; break;
      case 3: sql = "DELETE FROM docs WHERE source = ?1 AND external_id = ?2"; break;
      case 4: sql = "UPDATE OR IGNORE docs SET external_id = ?2 WHERE source = ?1 AND external_id = 'e0'"; break;
      case 5: sql = "INSERT OR IGNORE INTO files (hash, name) VALUES (?5, ?3)"; break;
      case 6: sql = "UPDATE files SET name = ?3, deleted = NOT deleted WHERE hash = ?5"; break;
      case 7: sql = "DELETE FROM files WHERE hash = ?5"; break;
      case 8:
        sql = "INSERT OR IGNORE INTO parts (file_id, idx, content) SELECT id, ?6, ?3 FROM files WHERE hash = ?5";
        break;
      case 9: sql = "UPDATE parts SET content = ?3 WHERE idx = ?6 AND file_id = (SELECT id FROM files WHERE hash = ?5)"; break;
      case 10: sql = "DELETE FROM parts WHERE idx = ?6"; break;
      case 11: sql = "INSERT OR IGNORE INTO tags (name, color) VALUES (?7, ?3)"; break;
      case 12: sql = "UPDATE tags SET weight = coalesce(weight, 0) + 0.5, color = ?3 WHERE name = ?7"; break;
      default: sql = "DELETE FROM tags WHERE name = ?7"; break;
    }
    const db::Value params[] = {src, ext, text, static_cast<std::int64_t>(pick(100)), hash,
                                static_cast<std::int64_t>(std::stoi(idx)), tag};
    auto c = r.pool.acquire();
    auto st = (*c)->prepare(sql);
    ASSERT_TRUE(st) << sql;
    for (int i = 1; i <= sqlite3_bind_parameter_count(st->handle()); ++i) ASSERT_TRUE(st->bind(i, params[i - 1]));
    auto done = st->run();
    ASSERT_TRUE(done) << sql << ": " << done.error().message;
  }

  std::vector<std::string> errors{};  // every row a receiver refused

  // A push as the program makes it: the changes after the mark, cut into frames of a few rows (a version's
  // rows may fall into two frames); the mark moves to the highest version whose rows all arrived in
  // acknowledged frames. With `lossy`, a frame may be lost on the way or its reply may be (the rows then
  // merged): the push stops there and the next one sends again from the mark.
  void exchange(int from, int to, bool lossy) {
    const auto rows = replicas[from].changes_since(marks[from][to]);
    std::int64_t mark = marks[from][to];
    for (std::size_t first = 0; first < rows.size();) {
      const std::size_t last = std::min(rows.size(), first + 1 + static_cast<std::size_t>(pick(12)));
      const int fate = lossy ? pick(8) : 7;
      if (fate == 0) break;  // the frame is lost
      const std::vector<db::Row> frame(rows.begin() + static_cast<std::ptrdiff_t>(first),
                                       rows.begin() + static_cast<std::ptrdiff_t>(last));
      for (auto& e : replicas[to].apply(frame)) errors.push_back(std::move(e));
      if (fate == 1) break;  // the reply is lost
      const std::int64_t top = rows[last - 1][5].as_int();
      if (last == rows.size() || rows[last][5].as_int() != top) {
        mark = top;
      } else {
        for (std::size_t i = last; i-- > first;)
          if (rows[i][5].as_int() != top) {
            mark = std::max(mark, rows[i][5].as_int());
            break;
          }
      }
      first = last;
    }
    marks[from][to] = mark;
  }
};

// The seed of a run: ZEMBRA_TEST_SEED when set (to run a failed case again), else a random one.
std::uint64_t base_seed() {
  if (const char* env = std::getenv("ZEMBRA_TEST_SEED"); env && *env) return std::stoull(env);
  return std::random_device{}();
}

TEST(CrsqlConvergence, ThreeReplicasAgreeAfterRandomEditsAndExchanges) {
  const std::uint64_t base = base_seed();
  for (std::uint64_t round = 0; round < 4; ++round) {
    const std::uint64_t seed = base + round;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (run again with ZEMBRA_TEST_SEED=" + std::to_string(seed) + ")");
    test::TempDir dir;
    std::vector<Replica> replicas;
    for (int i = 0; i < 3; ++i) replicas.push_back(Replica::open(dir.path() / ("r" + std::to_string(i) + ".db")));
    World w{std::mt19937_64(seed), replicas};
    for (int step = 0; step < 60; ++step) {
      const int edits = w.pick(6);
      for (int e = 0; e < edits; ++e) w.edit(replicas[w.pick(3)]);
      const int from = w.pick(3), to = (from + 1 + w.pick(2)) % 3;
      w.exchange(from, to, /*lossy=*/true);
      if (::testing::Test::HasFatalFailure()) return;
    }
    // Final full exchanges: every replica sends to every other what it has not sent yet, until one
    // creates no version anywhere. A merge may make a change of its own that the next exchange carries
    // (a parent's deletion cascades to a child the deleting replica never had, and the replica that
    // learns of that child's deletion first takes a version for it), so one exchange need not settle;
    // an echo never settles.
    for (int pass = 0;; ++pass) {
      ASSERT_LT(pass, 4) << "exchanges do not settle (an echo), seed " << seed;
      std::int64_t before[3];
      for (int i = 0; i < 3; ++i) before[i] = replicas[i].version();
      for (int from = 0; from < 3; ++from)
        for (int to = 0; to < 3; ++to)
          if (from != to) w.exchange(from, to, /*lossy=*/false);
      bool settled = true;
      for (int i = 0; i < 3; ++i) settled = settled && replicas[i].version() == before[i];
      if (settled && pass > 0) break;
    }
    const std::string s0 = state_of(replicas[0]);
    EXPECT_EQ(state_of(replicas[1]), s0);
    EXPECT_EQ(state_of(replicas[2]), s0);
    // Every row merged or waited for its parent; nothing is left waiting once they agree.
    EXPECT_TRUE(w.errors.empty()) << w.errors.size() << " rows refused, the first: " << w.errors.front();
    for (auto& r : replicas)
      EXPECT_EQ((*r.pool.query_value("SELECT COUNT(*) FROM crsql_pending"))->as_int(), 0);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace zembra
