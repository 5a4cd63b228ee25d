// The merge rule, step by step, and the conflict record it leads to.
#include "sync/conflict.h"

#include <gtest/gtest.h>

namespace zembra::sync {
namespace {

// Checks resolve_conflict and build_conflict_record with versions built by hand, without a
// database or a network. A table of cases gives the exact outcome for each step of the rule,
// including its stage number and its text. Each case is then run a second time with the two
// versions swapped, as the other node would see it, and both runs must settle on the same content.
// The record test feeds ready-made outcomes to build_conflict_record, so it does not depend on
// what the rule would choose. Versions built here share one default entity id and have no payload
// unless a test sets them.
SyncEntity version(std::string node, std::uint64_t at, std::optional<std::uint64_t> size = std::nullopt,
                   std::optional<std::string> hash = std::nullopt, std::string entity = "connector:1:a.txt") {
  return SyncEntity{.size_bytes = size,
                    .node_id = std::move(node),
                    .entity_id = std::move(entity),
                    .hash_blake3 = std::move(hash),
                    .payload = std::nullopt,
                    .updated_at_ms = at};
}

constexpr auto KV = SyncDataType::KnowledgeVault;
constexpr auto SET = SyncDataType::Settings;
constexpr auto CHAT = SyncDataType::ChatHistory;
// Spelled out in full, dash included, because the outcome's text is part of what the table
// compares.
const std::string kDup = "Duplicate: both versions are byte-for-byte identical — no conflict.";

// The cases follow the order in which the rule decides, so each must get past the earlier steps to
// reach its own. For example, times 1100 and 1000 differ by exactly 100 ms, which is not beyond
// the limit, so the sizes decide and the older remote wins with 20 > 10 at stage 2. With 1000 and
// 1101 the gap is 101 ms, and the later remote wins at stage 1 although it has 1 byte against 50.
TEST(ConflictRule, EveryStepAndText) {
  // A special entity id is given to the local version alone; the remote one keeps the default from
  // version(). The escalation cases therefore expect the local id to be enough to decide.
  struct Case {
    const char* what;
    SyncEntity local, remote;
    SyncDataType type;
    // Holds the kind of outcome with its stage and reason. Last-writer-wins and settings ties
    // expect stage 1; sizes, hashes, duplicates and the fallbacks without hashes expect stage 2.
    // Append carries neither, and Escalate only a text.
    ConflictResolution want;
  } cases[] = {
      // 1. Escalation: the prefix decides whatever the kind, the times and the sizes.
      {"connector config", version("a", 0, 1, "x", "connector_config:gdrive:1"), version("b", 99999, 9), KV,
       Escalate{"Entity type 'connector_config' always requires admin resolution."}},
      {"org settings beats chat history", version("a", 5, {}, {}, "org_settings:theme"), version("b", 5), CHAT,
       Escalate{"Entity type 'org_settings' always requires admin resolution."}},
      {"prefix only at the start", version("a", 0, {}, {}, "x:org_settings:y"), version("b", 1000), KV,
       TakeRemote{1, "LWW: remote 1000ms newer (local=0, remote=1000)"}},
      {"the colon is part of the prefix", version("a", 0, {}, {}, "org_settings"), version("b", 0), SET,
       TakeRemote{1, "Settings LWW tie: remote node_id 'b' sorts after local 'a'"}},
      // 2. Chat history is appended whatever the times.
      {"chat, remote far newer", version("a", 0), version("b", 1'000'000), CHAT, Append{}},
      {"chat, local far newer", version("a", 1'000'000), version("b", 0), CHAT, Append{}},
      // 3. Last writer wins only beyond 100 ms.
      {"101 ms remote", version("a", 1000, 50), version("b", 1101, 1), KV,
       TakeRemote{1, "LWW: remote 101ms newer (local=1000, remote=1101)"}},
      {"101 ms local", version("a", 1101, 1), version("b", 1000, 50), KV,
       KeepLocal{1, "LWW: local 101ms newer (local=1101, remote=1000)"}},
      {"large times in decimal", version("a", 1700000000000), version("b", 1700000005000), SET,
       TakeRemote{1, "LWW: remote 5000ms newer (local=1700000000000, remote=1700000005000)"}},
      {"100 ms exactly is not LWW", version("a", 1100, 10), version("b", 1000, 20), KV,
       TakeRemote{2, "Content-Hash Dominance: remote larger (20 > 10 bytes)"}},
      // 4. Sizes, an absent one counting as 0.
      {"local larger", version("a", 1000, 20), version("b", 1000, 10), KV,
       KeepLocal{2, "Content-Hash Dominance: local larger (20 > 10 bytes)"}},
      {"remote size absent", version("a", 1000, 7), version("b", 1050), KV,
       KeepLocal{2, "Content-Hash Dominance: local larger (7 > 0 bytes)"}},
      {"local size absent", version("a", 1050), version("b", 1000, 7), KV,
       TakeRemote{2, "Content-Hash Dominance: remote larger (7 > 0 bytes)"}},
      // Duplicates: equal hashes.
      {"both sizes absent, equal hashes", version("a", 1000, {}, "abc"), version("b", 1000, 0, "abc"), KV,
       KeepLocal{2, kDup}},
      // One hash absent: the version with a hash wins, from either side.
      {"local hash absent", version("a", 1000, 5), version("b", 1000, 5, "ff0123456789"), KV,
       TakeRemote{2, "Content-Hash Dominance: only the remote version has a hash (ff012345)"}},
      {"remote hash absent", version("a", 1000, 5, "00"), version("b", 1000, 5), KV,
       KeepLocal{2, "Content-Hash Dominance: only the local version has a hash (00)"}},
      // No hashes: the later-sorting node id, then (one node) the later time.
      {"no hashes, remote id later", version("a", 1000, 5), version("b", 1050, 5), KV,
       TakeRemote{2, "Content-Hash Dominance: no hashes; remote node_id 'b' sorts after local 'a'"}},
      {"no hashes, local id later", version("b", 1000, 5), version("a", 1050, 5), KV,
       KeepLocal{2, "Content-Hash Dominance: no hashes; local node_id 'b' sorts after remote 'a'"}},
      {"no hashes, one node, remote later", version("a", 1000, 5), version("a", 1050, 5), KV,
       TakeRemote{2, "Content-Hash Dominance: no hashes; remote 50ms newer"}},
      {"no hashes, one node, local later", version("a", 1050), version("a", 1000), KV,
       KeepLocal{2, "Content-Hash Dominance: no hashes; local 50ms newer"}},
      {"no hashes, one node, one time", version("a", 1000, 5), version("a", 1000, 5), KV,
       KeepLocal{2, "Duplicate: the same node's version at the same time — no conflict."}},
      // Hashes byte by byte; 8 characters shown, a shorter hash whole.
      {"remote hash later", version("a", 1000, 5, "0123456789abcdef"), version("b", 1000, 5, "fedcba9876543210"), KV,
       TakeRemote{2, "Content-Hash Dominance: remote hash sorts later (fedcba98 > 01234567)"}},
      {"local hash later", version("a", 1000, 5, "b0000000000"), version("b", 1000, 5, "a9999999999"), KV,
       KeepLocal{2, "Content-Hash Dominance: local hash sorts later (b0000000 > a9999999)"}},
      {"a prefix sorts first", version("a", 1000, 5, "abc"), version("b", 1000, 5, "abcd"), KV,
       TakeRemote{2, "Content-Hash Dominance: remote hash sorts later (abcd > abc)"}},
      {"bytes above 0x7f sort after ASCII", version("a", 1000, 5, "\xc3\xa9"), version("b", 1000, 5, "z"), KV,
       KeepLocal{2, "Content-Hash Dominance: local hash sorts later (\xc3\xa9 > z)"}},
      // 5. Settings ties by node id.
      {"settings remote id later", version("node-a", 1000), version("node-b", 1060), SET,
       TakeRemote{1, "Settings LWW tie: remote node_id 'node-b' sorts after local 'node-a'"}},
      {"settings local id later", version("node-b", 1060), version("node-a", 1000), SET,
       KeepLocal{1, "Settings LWW tie: local node_id 'node-b' sorts after remote 'node-a'"}},
      {"settings equal ids", version("same", 1000), version("same", 1000), SET,
       KeepLocal{1, "Settings LWW tie: local node_id 'same' sorts after remote 'same'"}},
      {"settings equal ids, remote later", version("same", 1000), version("same", 1060), SET,
       TakeRemote{1, "Settings LWW tie: same node_id 'same', remote 60ms newer"}},
      {"settings equal ids, local later", version("same", 1060), version("same", 1000), SET,
       KeepLocal{1, "Settings LWW tie: same node_id 'same', local 60ms newer"}},
  };
  // What a side ends up with: the content it keeps (by hash when it has one: equal hashes are one content),
  // or the kind of outcome that chooses none.
  auto kept = [](const ConflictResolution& r, const SyncEntity& local, const SyncEntity& remote) -> std::string {
    // Append and Escalate pick no version, so only the kind of outcome can be compared between the
    // two sides.
    if (std::holds_alternative<Append>(r)) return "append";
    if (std::holds_alternative<Escalate>(r)) return "escalate";
    // With the two kinds above already returned, whatever is not KeepLocal is TakeRemote.
    const SyncEntity& v = std::holds_alternative<KeepLocal>(r) ? local : remote;
    // An absent size is written as 0, matching the rule. In the duplicate case one side has no
    // size and the other has 0, and both must yield "hash abc|0".
    const std::string size = std::to_string(v.size_bytes.value_or(0));
    // The node id is left out on purpose. With equal hashes each side answers KeepLocal and keeps
    // its own copy, so the node ids differ while the content is the same; including them would
    // make the duplicate case fail.
    if (v.hash_blake3) return "hash " + *v.hash_blake3 + "|" + size;
    // Without a hash, the node, time and size together stand for the version, such as "b|1050|5"
    // when the remote id sorts later.
    return v.node_id + "|" + std::to_string(v.updated_at_ms) + "|" + size;
  };
  // Each case makes two checks: the exact outcome from this side, then agreement with the other
  // side. A new row in the table gets both without further code.
  for (const auto& c : cases) {
    const ConflictResolution here = resolve_conflict(c.local, c.remote, c.type);
    EXPECT_EQ(here, c.want) << c.what;
    // The other side applies the rule with the versions swapped (the entity id is one and the same) and
    // must keep the same version, or the two would never converge.
    SyncEntity their_local = c.remote, their_remote = c.local;
    // The swap has moved the table's special id to the remote version. Copying it back onto the
    // local one keeps the question about the same entity; otherwise the
    // "connector_config:gdrive:1" case would ask about a local "connector:1:a.txt".
    their_local.entity_id = c.local.entity_id;
    const ConflictResolution there = resolve_conflict(their_local, their_remote, c.type);
    // The outcomes themselves cannot be compared, since they mirror each other. For times 1000 and
    // 1101 this side answers TakeRemote and the other KeepLocal, yet both must give "b|1101|1".
    EXPECT_EQ(kept(there, their_local, their_remote), kept(here, c.local, c.remote)) << c.what << " (from both sides)";
  }
}

// The texts are literals, so a change to what data_type_text returns for one of these types fails
// here even when the code still compiles.
TEST(ConflictRule, DataTypeTexts) {
  EXPECT_EQ(data_type_text(CHAT), "chat_history");
  EXPECT_EQ(data_type_text(SET), "settings");
  EXPECT_EQ(data_type_text(KV), "knowledge_vault");
}

// The two entity ids differ here so that the record shows which one it takes: the local version's,
// whoever wins.
TEST(ConflictRecord, WinnerAndLoserFromTheOutcome) {
  SyncEntity local = version("local-node", 1000, 3, "aa", "connector:1:a.txt");
  local.payload = R"({"content":"mine","title":"L"})";
  SyncEntity remote = version("remote-node", 3000, 4, "bb", "remote-entity-id");
  remote.payload = R"({"content":"theirs","title":"R"})";

  // Built by hand rather than by resolve_conflict; stage and text must reach the record unchanged.
  const ConflictResolution take = TakeRemote{1, "LWW: remote 2000ms newer (local=1000, remote=3000)"};
  // Taking the remote makes the local version the discarded one, so its node id, time 1000 and
  // payload fill the discarded fields.
  EXPECT_EQ(build_conflict_record(local, remote, KV, take),
            (ConflictRecord{.entity_id = "connector:1:a.txt",
                            .kept_node_id = "remote-node",
                            .discarded_node_id = "local-node",
                            .resolution_rule = "LWW: remote 2000ms newer (local=1000, remote=3000)",
                            .discarded_payload = R"({"content":"mine","title":"L"})",
                            .kept_updated_at_ms = 3000,
                            .disc_updated_at_ms = 1000,
                            .data_type = KV,
                            .resolution_stage = 1}));

  // By these versions the remote is both later (3000 against 1000) and larger (4 against 3), yet
  // the record must follow the KeepLocal it is given. That shows the winner comes from the outcome
  // and is not worked out again.
  const ConflictResolution keep = KeepLocal{2, "Content-Hash Dominance: local larger (4 > 3 bytes)"};
  EXPECT_EQ(build_conflict_record(local, remote, SET, keep),
            (ConflictRecord{.entity_id = "connector:1:a.txt",
                            .kept_node_id = "local-node",
                            .discarded_node_id = "remote-node",
                            .resolution_rule = "Content-Hash Dominance: local larger (4 > 3 bytes)",
                            .discarded_payload = R"({"content":"theirs","title":"R"})",
                            .kept_updated_at_ms = 1000,
                            .disc_updated_at_ms = 3000,
                            .data_type = SET,
                            .resolution_stage = 2}));

  // A loser without a payload still gets a record; only its discarded_payload is absent.
  local.payload.reset();
  EXPECT_EQ(build_conflict_record(local, remote, KV, take)->discarded_payload, std::nullopt);
  // Append and Escalate discard nothing, so there is no record at all, as opposed to one with
  // empty fields.
  EXPECT_EQ(build_conflict_record(local, remote, CHAT, Append{}), std::nullopt);
  EXPECT_EQ(build_conflict_record(local, remote, KV, Escalate{"x"}), std::nullopt);
}

}  // namespace
}  // namespace zembra::sync
