// Consistency of the command table: the rules every row must follow for the dispatcher to decode it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "app/command_table.h"

namespace zembra::main {
namespace {

// Walks the table once, checking each row by itself while two running tallies, the names seen and
// the number of sync rows, feed the checks that span rows.
TEST(CommandTable, RowsFollowTheDecodingRules) {
  auto table = command_table();
  std::set<std::string_view> names;
  int sync = 0;
  // The keys under which each managed-state type may be declared.
  const std::map<std::string_view, std::set<std::string_view>> state_keys = {
      {"DbPool", {"db", "state"}},        {"AppState", {"state"}},      {"PeerSyncState", {"peerState", "state"}},
      {"P2pServerState", {"p2p"}},        {"SpellCorrector", {"spell"}}, {"ModelPullLock", {"pullLock"}},
      {"SetupStatus", {"state"}}};
  const std::set<std::string_view> record_types = {"EscrowPayload", "BackupTarget", "CreateConnectorParams",
                                                   "RemoteDocument"};
  for (const Command& c : table) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate name";
    EXPECT_TRUE(std::all_of(c.name.begin(), c.name.end(), [](char ch) { return std::islower(ch) || std::isdigit(ch) || ch == '_'; }));
    // Compares addresses, so the lookup has to return the very row being visited; an equal copy
    // would fail.
    EXPECT_EQ(find_command(c.name), &c);
    if (c.mode == Mode::Sync) ++sync;
    // Starts empty for each command: a key may recur in different commands but not within one.
    std::set<std::string_view> keys;
    for (const Param& p : c.params) {
      EXPECT_TRUE(keys.insert(p.key).second) << "key twice: " << p.key;
      EXPECT_FALSE(p.key.empty());
      EXPECT_EQ(p.key.find('_'), std::string_view::npos) << "keys are camelCase: " << p.key;
      switch (p.kind) {
        case Kind::State:
          // Stops the test on an unknown type, because `at()` on the next line would throw for it.
          ASSERT_TRUE(state_keys.contains(p.type)) << p.type;
          EXPECT_TRUE(state_keys.at(p.type).contains(p.key)) << p.type << " under " << p.key;
          break;
        case Kind::App:
          EXPECT_TRUE(p.key == "app" || p.key == "appHandle") << p.key;
          break;
        case Kind::Record:
        case Kind::Records:
          EXPECT_TRUE(record_types.contains(p.type)) << p.type;
          break;
        // The remaining kinds must leave the type name empty.
        default:
          EXPECT_TRUE(p.type.empty());
      }
    }
  }
  // Exact totals, so adding or removing a row, or changing its mode, means updating these numbers
  // too. With 22 sync rows, 113 run in another mode.
  EXPECT_EQ(table.size(), 135u);
  EXPECT_EQ(sync, 22);
  EXPECT_EQ(find_command("Greet"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

}  // namespace
}  // namespace zembra::main
