// Three real programs of one organisation, each as on a computer of its own: every program runs in a
// mount namespace of its own in which the other devices' folders are hidden (an empty file system mounted
// over each), and on its own loopback address. Each indexes its own folder; every file of every folder is
// then found by vault_search on every device, and still after several vault pulses (one a second here)
// and after one device was killed and started again: no device takes another's documents for missing files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "support/desktop_program.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::Program;
using zembra::test::TempDir;

const std::string kOrg = "0b7f1c2e-5a4d-4e3f-9a8b-7c6d5e4f3a2b";
constexpr int kDevices = 3;
const char* const kAddress[kDevices] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
// One rare word per file: two files on each device.
const char* const kWords[kDevices][2] = {
    {"amberwick", "briarmoss"}, {"cindervale", "duskhollow"}, {"emberfjord", "frostmere"}};

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The command that runs a program with the folders of the other devices hidden: a mount namespace of its
// own (private propagation, so nothing leaks back), an empty tmpfs over each hidden folder, then the
// program itself in place of the shell.
std::vector<std::string> own_view(const std::vector<std::filesystem::path>& hidden) {
  std::string script;
  for (const auto& h : hidden) script += "mount -t tmpfs -o size=64k,mode=0755 hidden " + quoted(h) + " && ";
  script += "exec \"$@\"";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "own-view"};
}

// Whether mount namespaces (with a tmpfs in them) can be made here.
bool mount_namespaces_work() {
  TempDir probe;
  const std::string cmd =
      "unshare --mount --propagation private sh -c " +
      std::string("\"mount -t tmpfs -o size=64k hidden ") + quoted(probe.path()) + "\" >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Device {
  std::unique_ptr<Program> program;
  std::unique_ptr<BridgeClient> bridge;
};

zembra::test::ProgramOptions options(int i, const std::filesystem::path& home, const std::vector<std::filesystem::path>& hidden) {
  return {.home = home,
          .env = {{"ZEMBRA_SYNC_ADDR", kAddress[i]},
                  {"ZEMBRA_SYNC_REQUERY_SECS", "2"},
                  {"ZEMBRA_PULSE_PERIOD_SECS", "1"},
                  // Both embedding servers closed: the in-process embedder answers the search.
                  {"OLLAMA_HOST", "http://127.0.0.1:" + std::to_string(zembra::test::free_loopback_port())},
                  {"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(zembra::test::free_loopback_port())}},
          .wrapper = own_view(hidden)};
}

std::int64_t documents(BridgeClient& b) {
  auto [status, stats] = b.call("vault_get_stats", json::object(), 10s);
  if (status != 200) return -1;
  const json s = stats.is_string() ? json::parse(stats.get<std::string>()) : stats;
  return s.value("total_documents", std::int64_t{-1});
}

// The words whose file vault_search does not find on this device (empty: all found).
std::vector<std::string> missing_words(BridgeClient& b) {
  std::vector<std::string> missing;
  for (int d = 0; d < kDevices; ++d) {
    for (int f = 0; f < 2; ++f) {
      const std::string file = fmt::format("device-{}-{}.txt", d, f);
      auto [status, answer] = b.call("vault_search", {{"query", kWords[d][f]}}, 30s);
      bool found = false;
      if (status == 200 && answer.is_object() && answer["hits"].is_array())
        for (const auto& h : answer["hits"]) found = found || h.value("filename", "") == file;
      if (!found) missing.push_back(kWords[d][f]);
    }
  }
  return missing;
}

std::string describe(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out.empty() ? "none" : out;
}

TEST(OwnFolders, ThreeDevicesKeepFindingEveryFileThroughPulsesAndARestart) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({kAddress[0], kAddress[1], kAddress[2]});
  if (!mount_namespaces_work()) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";

  TempDir shared, home[kDevices];
  std::vector<std::filesystem::path> folder;
  for (int i = 0; i < kDevices; ++i) {
    folder.push_back(shared.path() / fmt::format("device-{}", i));
    for (int f = 0; f < 2; ++f)
      zembra::test::write_file(folder[i] / fmt::format("device-{}-{}.txt", i, f),
                               fmt::format("Notes kept on device {} only: the word {} marks this file.", i, kWords[i][f]));
  }
  auto hidden_from = [&](int i) {
    std::vector<std::filesystem::path> out;
    for (int j = 0; j < kDevices; ++j)
      if (j != i) out.push_back(folder[j]);
    return out;
  };
  Device dev[kDevices];
  auto start = [&](int i) {
    dev[i].bridge.reset();
    dev[i].program = std::make_unique<Program>(options(i, home[i].path(), hidden_from(i)));
    dev[i].bridge = std::make_unique<BridgeClient>(*dev[i].program, 20s);
    ASSERT_FALSE(dev[i].bridge->base.empty()) << "device " << i << " printed no UI line: " << dev[i].program->errors();
  };
  auto all_peers = [&] {
    for (int i = 0; i < kDevices; ++i)
      ASSERT_TRUE(zembra::test::eventually(
          [&] { return dev[i].bridge->ok("get_sync_status").value("peer_count", 0) == kDevices - 1; }, 60s, 200ms))
          << "device " << i << ": " << dev[i].bridge->ok("get_sync_status").dump();
  };
  for (int i = 0; i < kDevices; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
  for (auto& d : dev) {
    ASSERT_EQ(d.bridge->ok("config_set", {{"key", "org_id"}, {"value", kOrg}}), true);
    ASSERT_EQ(d.bridge->call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
    ASSERT_EQ(d.bridge->call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  }
  ASSERT_NO_FATAL_FAILURE(all_peers());

  // Each program sees its own folder only.
  for (int i = 0; i < kDevices; ++i) {
    auto [status, report] = dev[i].bridge->call("vault_index_folder", {{"path", folder[i].string()}}, 120s);
    ASSERT_EQ(status, 200) << report;
    ASSERT_EQ(report.value("queued", -1), 2) << report;
  }
  auto everything_everywhere = [&](std::chrono::seconds within) {
    for (int i = 0; i < kDevices; ++i) {
      EXPECT_TRUE(zembra::test::eventually(
          [&] { return documents(*dev[i].bridge) == 2 * kDevices && missing_words(*dev[i].bridge).empty(); }, within, 250ms))
          << "device " << i << " holds " << documents(*dev[i].bridge) << " documents; not found: "
          << describe(missing_words(*dev[i].bridge));
    }
  };
  everything_everywhere(60s);

  // Several pulses on every device (each finds the other devices' files missing from its own view).
  std::this_thread::sleep_for(3s);
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(documents(*dev[i].bridge), 2 * kDevices) << "device " << i << " after the pulses";
    EXPECT_EQ(describe(missing_words(*dev[i].bridge)), "none") << "device " << i << " after the pulses";
  }

  // One device killed and started again: its start-up purge and its pulses leave the others' files too.
  dev[1].program->child->signal(SIGKILL);
  dev[1].program->child->wait();
  ASSERT_NO_FATAL_FAILURE(start(1));
  ASSERT_EQ(dev[1].bridge->call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  ASSERT_NO_FATAL_FAILURE(all_peers());
  std::this_thread::sleep_for(3s);
  everything_everywhere(60s);
  for (int i = 0; i < kDevices; ++i) EXPECT_EQ(documents(*dev[i].bridge), 2 * kDevices) << "device " << i << " at the end";
}

// The devices of one office, each with its own home and its own view, started and stopped one by one.
struct Office {
  TempDir shared, home[kDevices];
  std::vector<std::filesystem::path> folder;
  Device dev[kDevices];

  Office() {
    for (int i = 0; i < kDevices; ++i) folder.push_back(shared.path() / fmt::format("device-{}", i));
  }
  // Every folder but device i's (a folder beyond the devices' is hidden from all of them).
  std::vector<std::filesystem::path> hidden_from(int i) const {
    std::vector<std::filesystem::path> out;
    for (std::size_t j = 0; j < folder.size(); ++j)
      if (static_cast<int>(j) != i) out.push_back(folder[j]);
    return out;
  }
  void start(int i) {
    for (const auto& f : hidden_from(i)) std::filesystem::create_directories(f);
    dev[i].bridge.reset();
    dev[i].program = std::make_unique<Program>(options(i, home[i].path(), hidden_from(i)));
    dev[i].bridge = std::make_unique<BridgeClient>(*dev[i].program, 20s);
    ASSERT_FALSE(dev[i].bridge->base.empty()) << "device " << i << " printed no UI line: " << dev[i].program->errors();
  }
  void stop(int i) {
    dev[i].bridge.reset();
    dev[i].program.reset();
  }
  // The first time with the organisation id and a PIN, later only the unlock.
  void join(int i, bool first) {
    BridgeClient& b = *dev[i].bridge;
    if (first) {
      ASSERT_EQ(b.ok("config_set", {{"key", "org_id"}, {"value", kOrg}}), true);
      ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);
    }
    ASSERT_EQ(b.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  }
  void peers_of(int i, int n) {
    ASSERT_TRUE(zembra::test::eventually(
        [&] { return dev[i].bridge->ok("get_sync_status").value("peer_count", 0) == n; }, 60s, 200ms))
        << "device " << i << ": " << dev[i].bridge->ok("get_sync_status").dump();
  }
  // One file of its own in each device's folder (the first word of kWords), then every device started,
  // joined and seeing the others.
  void start_all_with_a_note_each() {
    for (int i = 0; i < kDevices; ++i)
      zembra::test::write_file(folder[i] / fmt::format("device-{}-0.txt", i),
                               fmt::format("Notes kept on device {} only: the word {} marks this file.", i, kWords[i][0]));
    for (int i = 0; i < kDevices; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    for (int i = 0; i < kDevices; ++i) ASSERT_NO_FATAL_FAILURE(join(i, true));
    for (int i = 0; i < kDevices; ++i) ASSERT_NO_FATAL_FAILURE(peers_of(i, kDevices - 1));
  }
  zembra::Result<json> index(int i) {
    auto [status, report] = dev[i].bridge->call("vault_index_folder", {{"path", folder[i].string()}}, 120s);
    if (status != 200) return zembra::fail(report.dump());
    return report;
  }
};

// The file names under which vault_search on this device finds `word` (none: not found).
std::vector<std::string> found_as(BridgeClient& b, const std::string& word) {
  std::vector<std::string> out;
  auto [status, answer] = b.call("vault_search", {{"query", word}}, 30s);
  if (status == 200 && answer.is_object() && answer["hits"].is_array())
    for (const auto& h : answer["hits"])
      if (h.value("content", "").find(word) != std::string::npos) out.push_back(h.value("filename", ""));
  return out;
}

// Two computers hold the same file at different paths, each indexed while the other was away: each keeps
// its own copy, so every file of every live folder is found on every device, through several pulses, and
// once; a device that drops its copy leaves the other's, and the content leaves the office only with its
// last copy.
TEST(OwnFolders, TheSameFileOnTwoComputersStaysUntilNoDeviceKeepsIt) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({kAddress[0], kAddress[1], kAddress[2]});
  if (!mount_namespaces_work()) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";

  Office office;
  const std::string shared_text = "Minutes of the board: the word glimmerquay marks the shared file.";
  zembra::test::write_file(office.folder[0] / "minutes.txt", shared_text);
  zembra::test::write_file(office.folder[1] / "archive/2026/minutes-copy.txt", shared_text);
  ASSERT_NO_FATAL_FAILURE(office.start_all_with_a_note_each());

  // Device 0 indexes while device 1 is away; then device 1 indexes on its own (before its unlock joins it
  // to the others again) while device 0 is away.
  office.stop(1);
  auto report = office.index(0);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->value("queued", -1), 2) << *report;
  ASSERT_TRUE(zembra::test::eventually([&] { return documents(*office.dev[2].bridge) == 2; }, 60s, 250ms));
  office.stop(0);
  ASSERT_NO_FATAL_FAILURE(office.start(1));
  report = office.index(1);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->value("queued", -1), 2) << *report;
  ASSERT_NO_FATAL_FAILURE(office.join(1, false));
  ASSERT_NO_FATAL_FAILURE(office.start(0));
  ASSERT_NO_FATAL_FAILURE(office.join(0, false));
  report = office.index(2);
  ASSERT_TRUE(report) << report.error().message;
  for (int i = 0; i < kDevices; ++i) ASSERT_NO_FATAL_FAILURE(office.peers_of(i, kDevices - 1));

  // Four contents; the shared one shown once, as the device's own copy where it keeps one.
  const char* own_name[kDevices] = {"minutes.txt", "minutes-copy.txt", nullptr};
  auto whole = [&](int i, const std::vector<std::string>& words, std::int64_t contents) {
    if (documents(*office.dev[i].bridge) != contents) return false;
    for (const auto& w : words)
      if (found_as(*office.dev[i].bridge, w).size() != 1) return false;
    return true;
  };
  const std::vector<std::string> all_words = {"glimmerquay", kWords[0][0], kWords[1][0], kWords[2][0]};
  auto describe_device = [&](int i) {
    std::string out = fmt::format("device {} holds {} documents;", i, documents(*office.dev[i].bridge));
    for (const auto& w : all_words) out += fmt::format(" {}: {}", w, describe(found_as(*office.dev[i].bridge, w)));
    return out;
  };
  for (int i = 0; i < kDevices; ++i)
    EXPECT_TRUE(zembra::test::eventually([&] { return whole(i, all_words, 4); }, 60s, 250ms)) << describe_device(i);
  std::this_thread::sleep_for(3s);  // several pulses on every device
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_TRUE(whole(i, all_words, 4)) << "after the pulses: " << describe_device(i);
    if (own_name[i]) EXPECT_EQ(describe(found_as(*office.dev[i].bridge, "glimmerquay")), own_name[i]) << "device " << i;
  }

  // Device 1 drops its folder: its copy goes, device 0's stays everywhere.
  auto removed = office.dev[1].bridge->call("vault_remove_folder", {{"folder", office.folder[1].string()}}, 30s);
  ASSERT_EQ(removed.first, 200) << removed.second;
  EXPECT_EQ(removed.second, 2);
  const std::vector<std::string> left = {"glimmerquay", kWords[0][0], kWords[2][0]};
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_TRUE(zembra::test::eventually(
        [&] { return whole(i, left, 3) && found_as(*office.dev[i].bridge, kWords[1][0]).empty(); }, 60s, 250ms))
        << describe_device(i);
    EXPECT_EQ(describe(found_as(*office.dev[i].bridge, "glimmerquay")), "minutes.txt") << "device " << i;
  }

  // The last copy goes with its file: then no device finds it.
  std::filesystem::remove(office.folder[0] / "minutes.txt");
  for (int i = 0; i < kDevices; ++i)
    EXPECT_TRUE(zembra::test::eventually(
        [&] { return documents(*office.dev[i].bridge) == 2 && found_as(*office.dev[i].bridge, "glimmerquay").empty(); },
        60s, 250ms))
        << describe_device(i);
}

// A device's data folder copied to a second computer (a replacement laptop set up from the old disk) runs
// beside the original: the copy finds itself on another installation and takes a new node id for its new
// work, so the two are two peers, neither deletes the other's documents, and each receives the other's
// new ones.
TEST(OwnFolders, ACopiedDataFolderBesideTheOriginalDeletesNothing) {
  const char* const kCopyAddress = "127.0.0.5";
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({kAddress[0], kAddress[1], kCopyAddress});
  if (!mount_namespaces_work()) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";

  Office office;
  for (int f = 0; f < 2; ++f)
    zembra::test::write_file(office.folder[0] / fmt::format("device-0-{}.txt", f),
                             fmt::format("Notes kept on device 0 only: the word {} marks this file.", kWords[0][f]));
  const auto copy_folder = office.shared.path() / "copy";
  zembra::test::write_file(copy_folder / "laptop.txt", "Written on the new laptop: the word kestrelmoor marks it.");
  office.folder.push_back(copy_folder);  // hidden from devices 0 and 1
  for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(office.start(i));
  for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(office.join(i, true));
  for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(office.peers_of(i, 1));
  auto report = office.index(0);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_TRUE(zembra::test::eventually([&] { return documents(*office.dev[1].bridge) == 2; }, 60s, 250ms));
  const std::string original_id = office.dev[0].bridge->ok("get_node_id").get<std::string>();

  // Device 0 stopped, its whole home copied, and both started: the copy without device 0's folder.
  office.stop(0);
  TempDir copy_home;
  std::filesystem::copy(office.home[0].path(), copy_home.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  ASSERT_NO_FATAL_FAILURE(office.start(0));
  ASSERT_NO_FATAL_FAILURE(office.join(0, false));
  zembra::test::ProgramOptions copy_options = options(0, copy_home.path(), {office.folder[0], office.folder[1]});
  copy_options.env[0].second = kCopyAddress;
  Program copy(copy_options);
  BridgeClient cc(copy, 20s);
  ASSERT_FALSE(cc.base.empty()) << "the copy printed no UI line: " << copy.errors();
  ASSERT_EQ(cc.call("identity_unlock", {{"pin", "2468"}}, 20s).first, 200);
  const std::string copy_id = cc.ok("get_node_id").get<std::string>();
  EXPECT_NE(copy_id, original_id);
  EXPECT_EQ(office.dev[0].bridge->ok("get_node_id").get<std::string>(), original_id);
  EXPECT_NE(zembra::test::program_log(copy_home.path()).find("This database was made on another installation"),
            std::string::npos);
  for (int i : {0, 1}) ASSERT_NO_FATAL_FAILURE(office.peers_of(i, 2));
  auto [status, copy_report] = cc.call("vault_index_folder", {{"path", copy_folder.string()}}, 120s);
  ASSERT_EQ(status, 200) << copy_report;

  // Every document on every device, through several pulses.
  const std::vector<std::string> words = {kWords[0][0], kWords[0][1], "kestrelmoor"};
  std::vector<BridgeClient*> all = {office.dev[0].bridge.get(), office.dev[1].bridge.get(), &cc};
  auto whole = [&](BridgeClient& b) {
    if (documents(b) != 3) return false;
    for (const auto& w : words)
      if (found_as(b, w).size() != 1) return false;
    return true;
  };
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_TRUE(zembra::test::eventually([&] { return whole(*all[i]); }, 60s, 250ms))
        << "device " << i << " holds " << documents(*all[i]);
  std::this_thread::sleep_for(3s);
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_TRUE(whole(*all[i])) << "after the pulses, device " << i << " holds " << documents(*all[i]);
}

// "Erase all data" on one of three devices: before the wipe its copies leave the organisation's vault and
// the others take that within the erase's bounded wait, so no device keeps documents of a device that is
// gone; the others' own documents stay.
TEST(OwnFolders, AnErasedDeviceLeavesNoDocumentsBehind) {
  if (!zembra::test::in_private_netns())
    return zembra::test::rerun_in_private_netns({kAddress[0], kAddress[1], kAddress[2]});
  if (!mount_namespaces_work()) GTEST_SKIP() << "no mount namespace with a tmpfs can be made here";

  Office office;
  ASSERT_NO_FATAL_FAILURE(office.start_all_with_a_note_each());
  for (int i = 0; i < kDevices; ++i) {
    auto report = office.index(i);
    ASSERT_TRUE(report) << report.error().message;
  }
  for (int i = 0; i < kDevices; ++i)
    ASSERT_TRUE(zembra::test::eventually([&] { return documents(*office.dev[i].bridge) == 3; }, 60s, 250ms))
        << "device " << i << " holds " << documents(*office.dev[i].bridge);

  (void)office.dev[1].bridge->send("erase_all_data", json::object(), 30s);
  auto ended = office.dev[1].program->child->wait_for(30s);
  ASSERT_TRUE(ended) << "the erased device did not end";
  EXPECT_EQ(ended->code, 0);
  for (int i : {0, 2})
    EXPECT_TRUE(zembra::test::eventually(
        [&] {
          return documents(*office.dev[i].bridge) == 2 && found_as(*office.dev[i].bridge, kWords[1][0]).empty() &&
                 found_as(*office.dev[i].bridge, kWords[0][0]).size() == 1 &&
                 found_as(*office.dev[i].bridge, kWords[2][0]).size() == 1;
        },
        30s, 250ms))
        << "device " << i << " holds " << documents(*office.dev[i].bridge);
}

}  // namespace
