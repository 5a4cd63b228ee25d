// NAS share benchmark: one full sync of a share of 500 text and Markdown files (2 to 8 KB, in a few
// folders) on a real smbd on loopback, into a real encrypted database (connector and vault rows; the
// embedding tasks stay queued), against smbclient copying the same files into a temporary folder, both in
// this run. Target: the sync within 2x of the copy.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_folder.h"
#include "connectors/connector_sync.h"
#include "connectors/nas.h"
#include "connectors/registry.h"
#include "platform/process.h"
#include "ratio.h"
#include "support/smbd_server.h"
#include "support/test_env.h"
#include "vault/connector_documents.h"
#include "vault/node_id.h"

namespace fs = std::filesystem;
using namespace zembra;

namespace {

// One fixture holds the share, the database and the connector, and both benchmarks work on it. The
// copy starts an smbclient process in each iteration, while the sync empties the tables and runs
// the connector inside this process. Each iteration then compares the number of files copied or
// stored with kFiles while the clock is paused, so an incomplete run shows as an error and not as
// a good time.
const int kFiles = bench::sized(500, 10);

// The member order matters: smbd must be running before its port is put in the environment, and
// destruction goes the other way, so the pool is released before the folder that holds its
// database.
struct Fixture {
  test::SmbdServer smbd;
  test::ScopedEnv port{"ZEMBRA_SMB_PORT", std::to_string(smbd.port())};
  bench::BenchFolder folder;
  db::DbPool pool;
  connectors::VaultIndex vault = vault::connector_vault_index();
  records::Connector connector;

  Fixture() {
    if (smbd.port() == 0) std::exit(1);
    // The fixed seed gives the same file sizes and words in every run.
    std::mt19937 rng(5);
    const char* words[] = {"harbour", "ledger", "crane", "orchard", "budget", "meeting", "river", "lantern", "quince"};
    for (int i = 0; i < kFiles; ++i) {
      const fs::path rel = fs::path("folder" + std::to_string(i % 8)) / ("note" + std::to_string(i) + (i % 2 ? ".md" : ".txt"));
      // Sizes run from 2048 to 8191 bytes. Whole words are added until the size is reached, so a
      // file can end up to 7 bytes over it.
      const std::size_t size = 2048 + rng() % 6144;
      std::string text = "Note " + std::to_string(i) + ".";
      while (text.size() < size) text += std::string(" ") + words[rng() % 9];
      test::write_file(smbd.share_dir() / rel, text);
      fs::permissions(smbd.share_dir() / rel, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    // The loop above creates these folders, and fs::permissions throws on a missing path, so
    // kFiles must be at least 8. Others need execute as well as read, since a folder cannot be
    // entered without it.
    for (int d = 0; d < 8; ++d)
      fs::permissions(smbd.share_dir() / ("folder" + std::to_string(d)),
                      fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    auto p = bench::open_db(folder);
    if (!p) std::exit(1);
    pool = *p;
    if (!vault::get_or_create_node_id(pool)) std::exit(1);
    const std::string creds = nlohmann::json{{"host", "127.0.0.1"}, {"share", smbd.share()}, {"username", smbd.user()},
                                             {"password", smbd.password()}}.dump();
    if (!connectors::create_connector(pool, "bench", "nas_smb", "Bench share", creds, "//nas")) std::exit(1);
    // Read back from the database, so the sync gets the stored record. The first dereference
    // unwraps the call's result, the second the row, which was created just above.
    connector = **connectors::get_connector(pool, "bench");
  }

  // The documents of the previous sync gone, so each sync writes every file again.
  void clear() {
    // Chunks go before the documents they refer to. The queue is emptied too, or the embedding
    // tasks of each sync would pile up over the iterations.
    for (const char* sql : {"DELETE FROM vault_documents", "DELETE FROM document_chunks", "DELETE FROM documents",
                            "DELETE FROM task_queue"})
      if (auto r = pool.execute(sql); !r) std::fprintf(stderr, "%s: %s\n", sql, r.error().message.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SmbclientCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path auth = f.smbd.auth_file();
  for (auto _ : state) {
    test::TempDir into;
    // mget writes into the current directory, so the child starts in the temporary folder. recurse
    // takes in the subfolders, and prompt OFF stops it from asking about each file. Starting the
    // process counts as part of the copy.
    auto child = platform::process::Child::spawn(
        {.program = "smbclient",
         .args = {"//127.0.0.1/" + f.smbd.share(), "-p", std::to_string(f.smbd.port()), "-A", auth.string(), "-c",
                  "recurse ON; prompt OFF; mget *"},
         .cwd = into.path()});
    if (!child || (*child)->wait().code != 0) state.SkipWithError("smbclient failed");
    state.PauseTiming();
    std::size_t copied = 0;
    // Adds 1 for a regular file and 0 for a folder.
    for (const auto& e : fs::recursive_directory_iterator(into.path())) copied += e.is_regular_file();
    if (copied != kFiles) state.SkipWithError("smbclient did not copy every file");
    state.ResumeTiming();
  }
}

void BM_NasSync(benchmark::State& state) {
  Fixture& f = fixture();
  platform::RecordingEventSink events;
  for (auto _ : state) {
    state.PauseTiming();
    // Done with the clock paused, so the deletes do not count as sync time.
    f.clear();
    state.ResumeTiming();
    auto r = connector_nas::sync_nas_connector({f.pool, &events, f.vault}, f.connector, std::nullopt);
    if (!r) state.SkipWithError(r.error().message.c_str());
    state.PauseTiming();
    auto n = f.pool.query_value("SELECT COUNT(*) FROM vault_documents");
    if (!n || !*n || (*n)->as_int() != kFiles) state.SkipWithError("not every file was stored");
    state.ResumeTiming();
  }
}

}  // namespace

// Wall time, because the work of smbclient and smbd happens in other processes and this one's CPU
// time would miss it.
BENCHMARK(BM_SmbclientCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(3, 1));
BENCHMARK(BM_NasSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(bench::sized(3, 1));

ZEMBRA_BENCH_MAIN_WITH_RATIOS({"BM_NasSync", "BM_SmbclientCopy", "NAS sync into the database vs smbclient copy"});
