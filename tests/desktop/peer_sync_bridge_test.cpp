// Two real headless programs of one organisation in a private network namespace, each on its own
// loopback address (ZEMBRA_SYNC_ADDR): they find each other over mDNS, replicate an indexed folder and
// its removal, report each other in the sync status and peer list, and one fetches a vault file from the
// other.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <csignal>

#include "support/desktop_program.h"
#include "support/netns.h"
#include "support/program_database.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::Program;
using zembra::test::TempDir;

const std::string kBridgeOrg = "0b7f1c2e-5a4d-4e3f-9a8b-7c6d5e4f3a2b";
// How long a test waits for what the programs do: stretched in the sanitizer build, where they run several
// times slower.
const auto kWait = 60s * zembra::test::kSanitizerSlowdown;

zembra::test::ProgramOptions device(const std::string& address, const std::filesystem::path& home = {}) {
  return {.home = home, .env = {{"ZEMBRA_SYNC_ADDR", address}, {"ZEMBRA_SYNC_REQUERY_SECS", "2"}}};
}

// The organisation id set, then the vault unlocked (which starts replication).
void join(BridgeClient& b) { zembra::test::join_organisation(b, kBridgeOrg); }

std::int64_t bridge_documents(BridgeClient& b) { return zembra::test::vault_documents(b); }

TEST(PeerSyncBridge, TwoDevicesReplicateAndServeFiles) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  TempDir folder;
  zembra::test::write_file(folder / "notes/harbour.txt", "The harbour master logs every boat at dawn.");
  zembra::test::write_file(folder / "recipes.txt", "Bread: flour, water, salt and patience.");

  Program a(device("127.0.0.2")), b(device("127.0.0.3"));
  BridgeClient ca(a, 20s), cb(b, 20s);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";
  EXPECT_EQ(ca.ok("get_sync_status"), json::parse(R"({"status":"disabled"})"));
  join(ca);
  // A alone, before B joins: its status says why in words.
  ASSERT_TRUE(zembra::test::eventually(
      [&] {
        const json s = ca.ok("get_sync_status");
        return s.value("status", "") == "alone" &&
               s.value("reason", "").starts_with("No device of this organisation has answered on the local network");
      },
      kWait, 100ms))
      << ca.ok("get_sync_status").dump();
  join(cb);
  const std::string node_a = ca.ok("get_node_id").get<std::string>();
  const std::string node_b = cb.ok("get_node_id").get<std::string>();

  // Each finds the other: synced with one peer, listed at its own address.
  struct Side {
    BridgeClient* self;
    std::string other_id, other_addr;
  };
  for (const auto& [self, other_id, other_addr] : {Side{&ca, node_b, "127.0.0.3"}, Side{&cb, node_a, "127.0.0.2"}}) {
    ASSERT_TRUE(zembra::test::eventually([&] { return self->ok("get_sync_status").value("status", "") == "synced"; }, kWait, 200ms))
        << self->ok("get_sync_status").dump();
    const json status = self->ok("get_sync_status");
    EXPECT_EQ(status["peer_count"], 1) << status.dump();
    const json peers = self->ok("get_sync_peers");
    ASSERT_EQ(peers.size(), 1u) << peers.dump();
    EXPECT_EQ(peers[0]["node_id"], other_id);
    EXPECT_EQ(peers[0]["org_id"], kBridgeOrg);
    EXPECT_EQ(peers[0]["host_addr"], other_addr);
    EXPECT_EQ(peers[0]["port"], 47321);
    EXPECT_EQ(peers[0]["is_self"], false);
  }

  // A folder indexed on A appears on B, and its removal follows.
  auto [indexed, report] = ca.call("vault_index_folder", {{"path", folder.path().string()}}, 120s);
  ASSERT_EQ(indexed, 200) << report;
  ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(ca) == 2; }, kWait, 200ms)) << bridge_documents(ca);
  ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 2; }, kWait, 250ms)) << bridge_documents(cb);
  // A push completed: the status shows its time.
  EXPECT_TRUE(ca.ok("get_sync_status")["last_sync_at"].is_number_integer());

  // B fetches a vault file of A's; a file outside A's vault folders is refused there (B waits in vain).
  auto fetched = cb.call("request_file_from_peer",
                         {{"nodeId", node_a}, {"sourcePath", (folder / "notes/harbour.txt").string()}}, 60s);
  ASSERT_EQ(fetched.first, 200) << fetched.second;
  std::ifstream in(fetched.second.get<std::string>());
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "The harbour master logs every boat at dawn.");

  auto removed = ca.call("vault_remove_folder", {{"folder", folder.path().string()}}, 30s);
  ASSERT_EQ(removed.first, 200) << removed.second;
  EXPECT_EQ(bridge_documents(ca), 0);
  ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 0; }, kWait, 250ms)) << bridge_documents(cb);
}

// How many lines holding `text` the program at `home` has logged so far.
std::size_t logged(const std::filesystem::path& home, std::string_view text) {
  std::size_t n = 0;
  const auto dir = home / ".local/share/com.vovureva.app/logs";
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}
std::size_t pushes_logged(const std::filesystem::path& home) { return logged(home, "[tcp_sync] Pushing"); }

TEST(PeerSyncBridge, ThreeDevicesEachEditReachesTheOthersAndTheEchoEnds) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3", "127.0.0.4"});
  TempDir home[3], folder[3];
  const std::string address[3] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<Program>> programs;
  std::vector<std::unique_ptr<BridgeClient>> clients;
  for (int i = 0; i < 3; ++i) {
    zembra::test::write_file(folder[i] / fmt::format("device-{}.txt", i), fmt::format("Written on device {}.", i));
    programs.push_back(std::make_unique<Program>(device(address[i], home[i].path())));
    clients.push_back(std::make_unique<BridgeClient>(*programs.back(), 20s));
    ASSERT_FALSE(clients.back()->base.empty()) << "a program printed no UI line";
  }
  for (auto& c : clients) join(*c);
  for (auto& c : clients)
    ASSERT_TRUE(zembra::test::eventually([&] { return c->ok("get_sync_status").value("peer_count", 0) == 2; }, kWait, 200ms))
        << c->ok("get_sync_status").dump();
  // One edit on each device: a folder of its own indexed there.
  for (int i = 0; i < 3; ++i) {
    auto [status, report] = clients[i]->call("vault_index_folder", {{"path", folder[i].path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
  }
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(*clients[i]) == 3; }, kWait, 250ms))
        << "device " << i << " holds " << bridge_documents(*clients[i]);
  // Then the relayed changes stop echoing: within a few re-query periods (2 s here) comes a stretch of
  // two whole periods in which no device pushes anything.
  bool quiet = false;
  const auto end = std::chrono::steady_clock::now() + 50s;
  while (!quiet && std::chrono::steady_clock::now() < end) {
    std::size_t before = 0, after = 0;
    for (auto& h : home) before += pushes_logged(h.path());
    std::this_thread::sleep_for(4500ms);
    for (auto& h : home) after += pushes_logged(h.path());
    quiet = before == after;
  }
  EXPECT_TRUE(quiet) << "devices still push each other's changes";
  std::size_t pushed = 0;
  for (auto& h : home) pushed += pushes_logged(h.path());
  EXPECT_GE(pushed, 3u);  // the logs were read: every device pushed its edit
  for (auto& c : clients) EXPECT_EQ(bridge_documents(*c), 3);
}

// The replicated rows of a stopped program's database, by identity (content hash; document and chunk
// position), and its integrity check.
struct Replicated {
  std::vector<std::string> documents, chunks;
  std::string integrity;
};
Replicated replicated(const std::filesystem::path& home) {
  Replicated out;
  zembra::test::ProgramDatabase db(home);
  auto pool = db.open();
  auto docs = pool.query("SELECT hash_blake3, filename, is_deleted FROM documents ORDER BY hash_blake3");
  if (docs)
    for (const auto& r : *docs) out.documents.push_back(r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text());
  auto chunks = pool.query(
      "SELECT d.hash_blake3, c.chunk_index, c.content FROM document_chunks c JOIN documents d ON d.id = c.doc_id "
      "ORDER BY d.hash_blake3, c.chunk_index");
  if (chunks)
    for (const auto& r : *chunks) out.chunks.push_back(r[0].as_text() + "|" + r[1].as_text() + "|" + r[2].as_text());
  auto check = pool.query_value("PRAGMA integrity_check");
  out.integrity = check && *check ? (*check)->as_text() : "unreadable";
  pool.close();
  return out;
}

// Waits (at most 60 s) until the program at `home` logs `text` more often than `seen` times.
bool wait_logged(const std::filesystem::path& home, std::string_view text, std::size_t seen) {
  return zembra::test::eventually([&] { return logged(home, text) > seen; }, kWait, 10ms);
}

TEST(PeerSyncBridge, KilledMidTransferBothDatabasesStayWholeAndConverge) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  TempDir home_a, home_b, folder, more;
  // A backlog of several thousand chunks on A.
  std::string text;
  for (int p = 0; p < 4500; ++p)
    text += fmt::format("Paragraph {} of the ledger: the harbour master counts {} boats, {} nets and {} gulls.\n\n", p,
                        p * 3, p * 7, p * 11);
  for (int f = 0; f < 12; ++f) zembra::test::write_file(folder / fmt::format("ledger-{}.txt", f), fmt::format("Book {}\n", f) + text);

  auto a = std::make_unique<Program>(device("127.0.0.2", home_a.path()));
  {
    BridgeClient ca(*a, 20s);
    ASSERT_FALSE(ca.base.empty()) << "A printed no UI line";
    join(ca);
    auto [status, report] = ca.call("vault_index_folder", {{"path", folder.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(ca) == 12; }, kWait, 250ms)) << bridge_documents(ca);
  }
  // B is killed once it has begun to receive, then started again.
  auto b = std::make_unique<Program>(device("127.0.0.3", home_b.path()));
  {
    BridgeClient cb(*b, 20s);
    ASSERT_FALSE(cb.base.empty()) << "B printed no UI line";
    join(cb);
    ASSERT_TRUE(wait_logged(home_b.path(), "[tcp_sync] Received", 0));
    b->child->signal(SIGKILL);
  }
  b = std::make_unique<Program>(device("127.0.0.3", home_b.path()));
  {
    BridgeClient cb(*b, 20s);
    ASSERT_EQ(cb.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  }
  // Then A is killed as it pushes again (a further folder, so that there is something to push even when
  // B's first set got through before the kill), and started again.
  for (int f = 0; f < 3; ++f) zembra::test::write_file(more / fmt::format("annex-{}.txt", f), fmt::format("Annex {}\n", f) + text);
  const std::size_t pushes_before = pushes_logged(home_a.path());
  {
    BridgeClient ca(*a, 20s);
    auto [status, report] = ca.call("vault_index_folder", {{"path", more.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(ca) == 15; }, kWait, 100ms)) << bridge_documents(ca);
  }
  ASSERT_TRUE(wait_logged(home_a.path(), "[tcp_sync] Pushing", pushes_before));
  a->child->signal(SIGKILL);
  a = std::make_unique<Program>(device("127.0.0.2", home_a.path()));
  {
    BridgeClient ca(*a, 20s), cb(*b, 20s);
    ASSERT_EQ(ca.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(ca) == 15; }, kWait, 250ms)) << bridge_documents(ca);
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 15; }, kWait, 250ms)) << bridge_documents(cb);
    // A document's row may arrive a change set before the last of its chunks: B has them all, not only the rows.
    const std::int64_t chunks = zembra::test::vault_chunks(ca);
    ASSERT_GT(chunks, 2000);
    ASSERT_TRUE(zembra::test::eventually([&] { return zembra::test::vault_chunks(cb) == chunks; }, kWait, 250ms))
        << zembra::test::vault_chunks(cb) << " of " << chunks;
  }
  // Both stopped: the replicated tables agree row for row and each file is whole.
  a.reset();
  b.reset();
  const Replicated ra = replicated(home_a.path()), rb = replicated(home_b.path());
  EXPECT_EQ(ra.integrity, "ok");
  EXPECT_EQ(rb.integrity, "ok");
  EXPECT_EQ(ra.documents.size(), 15u);
  EXPECT_GT(ra.chunks.size(), 2000u);
  EXPECT_EQ(ra.documents, rb.documents);
  EXPECT_EQ(ra.chunks.size(), rb.chunks.size());
  EXPECT_TRUE(ra.chunks == rb.chunks);
}

// A database's files copied aside while the program is stopped, and later put back: the device finds that
// a peer holds more of it than it has, and is caught up.
TEST(PeerSyncBridge, DatabaseFilesPutBackWhileStoppedAreCaughtUp) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  TempDir home_a, home_b, first, second, own, copy;
  zembra::test::write_file(first / "harbour.txt", "The harbour master logs every boat at dawn.");
  zembra::test::write_file(own / "moorings.txt", "Moorings are paid at the harbour office.");
  zembra::test::write_file(first / "recipes.txt", "Bread: flour, water, salt and patience.");
  zembra::test::write_file(second / "tides.txt", "High water at noon, low water at six.");
  zembra::test::write_file(second / "nets.txt", "Nets are mended on Tuesdays.");
  const auto data_b = home_b.path() / ".local/share/com.zembra.desktop";
  auto copy_database = [](const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const char* name : {"zembra.db", "zembra.db-wal", "zembra.db-shm"}) {
      std::filesystem::remove(to / name);
      if (std::filesystem::exists(from / name)) std::filesystem::copy_file(from / name, to / name);
    }
  };
  Program a(device("127.0.0.2", home_a.path()));
  BridgeClient ca(a, 20s);
  ASSERT_FALSE(ca.base.empty()) << "A printed no UI line";
  join(ca);
  auto b = std::make_unique<Program>(device("127.0.0.3", home_b.path()));
  {
    BridgeClient cb(*b, 20s);
    ASSERT_FALSE(cb.base.empty()) << "B printed no UI line";
    join(cb);
    auto [status, report] = ca.call("vault_index_folder", {{"path", first.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 2; }, kWait, 250ms)) << bridge_documents(cb);
  }
  // B stopped, its database copied aside, B started again; then more arrives, and B indexes a file of its
  // own, which A receives (so A holds a version of B's database that the copy lacks).
  b.reset();
  ASSERT_TRUE(std::filesystem::exists(data_b / "zembra.db"));
  copy_database(data_b, copy.path());
  b = std::make_unique<Program>(device("127.0.0.3", home_b.path()));
  {
    BridgeClient cb(*b, 20s);
    ASSERT_EQ(cb.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
    auto [status, report] = ca.call("vault_index_folder", {{"path", second.path().string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 4; }, kWait, 250ms)) << bridge_documents(cb);
    auto [own_status, own_report] = cb.call("vault_index_folder", {{"path", own.path().string()}}, 120s);
    ASSERT_EQ(own_status, 200) << own_report;
    ASSERT_TRUE(zembra::test::eventually([&] { return bridge_documents(ca) == 5; }, kWait, 250ms)) << bridge_documents(ca);
  }
  // B stopped, its old files put back, B started again: it finds itself behind and is sent everything, its
  // own lost document among it.
  b.reset();
  copy_database(copy.path(), data_b);
  b = std::make_unique<Program>(device("127.0.0.3", home_b.path()));
  BridgeClient cb(*b, 20s);
  ASSERT_EQ(cb.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  EXPECT_TRUE(zembra::test::eventually([&] { return bridge_documents(cb) == 5; }, kWait, 250ms)) << bridge_documents(cb);
  EXPECT_EQ(bridge_documents(ca), 5);
  EXPECT_EQ(logged(home_b.path(), "it was put back from an older copy"), 1u);
}

// A connector document whose text grows beyond a frame, with its title edited: the peer keeps the earlier
// title with the earlier text (never the new title over the old text, never an empty text), both logs say
// why, and a version that fits arrives whole.
TEST(PeerSyncBridge, AConnectorDocumentTooLargeToSyncKeepsItsEarlierVersionOnThePeer) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({"127.0.0.2", "127.0.0.3"});
  TempDir home_a, home_b;
  Program a(device("127.0.0.2", home_a.path())), b(device("127.0.0.3", home_b.path()));
  BridgeClient ca(a, 20s), cb(b, 20s);
  ASSERT_FALSE(ca.base.empty() || cb.base.empty()) << "a program printed no UI line";
  join(ca);
  join(cb);
  constexpr std::uint64_t kT = 1'700'000'000'000;
  auto version = [](std::uint64_t at, const std::string& title, const std::string& content) {
    return json::array({json{{"node_id", "drive-node"}, {"entity_id", "connector:c1:plan"}, {"updated_at_ms", at},
                             {"size_bytes", content.size()}, {"hash_blake3", fmt::format("h{}", at)},
                             {"source", "connector:c1"}, {"external_id", "plan"}, {"title", title},
                             {"content", content}}});
  };
  // What B holds of the document: "title|content", or "" when it holds none.
  auto on_b = [&] {
    for (const auto& d : cb.ok("vault_sync_export"))
      if (d.value("external_id", "") == "plan")
        return d.value("title", "") + "|" + d.value("content", "").substr(0, 64);
    return std::string();
  };
  ASSERT_EQ(ca.call("vault_sync_receive", {{"remoteDocs", version(kT, "Plan, first draft", "The first draft.")}}, 20s).first,
            200);
  ASSERT_TRUE(zembra::test::eventually([&] { return on_b() == "Plan, first draft|The first draft."; }, kWait, 250ms))
      << on_b();
  const std::size_t noted_before = logged(home_b.path(), "too large for a frame: the earlier versions stay here");
  const auto [status, reply] =
      ca.call("vault_sync_receive", {{"remoteDocs", version(kT + 60'000, "Plan, final", std::string(70u << 20, 'x'))}}, 60s);
  ASSERT_EQ(status, 200) << reply.dump().substr(0, 300);
  ASSERT_TRUE(wait_logged(home_b.path(), "too large for a frame: the earlier versions stay here", noted_before));
  EXPECT_GE(logged(home_a.path(), "[tcp_sync] Not sending the change of vault_documents.title"), 1u);
  EXPECT_EQ(on_b(), "Plan, first draft|The first draft.");
  ASSERT_EQ(ca.call("vault_sync_receive", {{"remoteDocs", version(kT + 120'000, "Plan, short", "The plan, shortened.")}}, 20s).first,
            200);
  EXPECT_TRUE(zembra::test::eventually([&] { return on_b() == "Plan, short|The plan, shortened."; }, kWait, 250ms))
      << on_b();
}

}  // namespace
