// The merge rule, step by step, and the conflict record it leads to.
#include "sync/conflict.h"

#include <gtest/gtest.h>

namespace zembra::sync {
namespace {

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
const std::string kDup = "Duplicate: both versions are byte-for-byte identical — no conflict.";

TEST(ConflictRule, EveryStepAndText) {
  struct Case {
    const char* what;
    SyncEntity local, remote;
    SyncDataType type;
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
      // Duplicates: an absent or equal hash.
      {"local hash absent", version("a", 1000, 5), version("b", 1000, 5, "ff"), KV, KeepLocal{2, kDup}},
      {"remote hash absent", version("a", 1000, 5, "00"), version("b", 1000, 5), KV, KeepLocal{2, kDup}},
      {"both sizes absent, equal hashes", version("a", 1000, {}, "abc"), version("b", 1000, 0, "abc"), KV,
       KeepLocal{2, kDup}},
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
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_conflict(c.local, c.remote, c.type), c.want) << c.what;
}

TEST(ConflictRule, DataTypeTexts) {
  EXPECT_EQ(data_type_text(CHAT), "chat_history");
  EXPECT_EQ(data_type_text(SET), "settings");
  EXPECT_EQ(data_type_text(KV), "knowledge_vault");
}

TEST(ConflictRecord, WinnerAndLoserFromTheOutcome) {
  SyncEntity local = version("local-node", 1000, 3, "aa", "connector:1:a.txt");
  local.payload = R"({"content":"mine","title":"L"})";
  SyncEntity remote = version("remote-node", 3000, 4, "bb", "remote-entity-id");
  remote.payload = R"({"content":"theirs","title":"R"})";

  const ConflictResolution take = TakeRemote{1, "LWW: remote 2000ms newer (local=1000, remote=3000)"};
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

  local.payload.reset();
  EXPECT_EQ(build_conflict_record(local, remote, KV, take)->discarded_payload, std::nullopt);
  EXPECT_EQ(build_conflict_record(local, remote, CHAT, Append{}), std::nullopt);
  EXPECT_EQ(build_conflict_record(local, remote, KV, Escalate{"x"}), std::nullopt);
}

}  // namespace
}  // namespace zembra::sync
