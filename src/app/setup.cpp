#include "app/setup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agent/scheduler.h"
#include "app/app_state.h"
#include "app/backend_sidecar.h"
#include "app/crash_relay.h"
#include "governor/file_guard.h"
#include "app/llm_runtime.h"
#include "app/local_secret.h"
#include "app/main_window.h"
#include "app/open_rule.h"
#include "app/setup_status.h"
#include "app/system_health.h"
#include "cloud/patches.h"
#include "config/store.h"
#include "connectors/connector_sync.h"
#include "connectors/gdrive_link.h"
#include "db/database.h"
#include "db/pending_erase.h"
#include "db/pending_restore.h"
#include "config/backend.h"
#include "diagnostics/replay_api.h"
#include "embed/onnx_embed.h"
#include "intent_memory/intent_memory.h"
#include "ivf/index_cache.h"
#include "llm/active_model.h"
#include "llm/hardware_profile.h"
#include "llm/required_models.h"
#include "app/master_access.h"
#include "network/discovery.h"
#include "network/heartbeat.h"
#include "network/p2p.h"
#include "network/queue_flush.h"
#include "offline_queue/offline_queue.h"
#include "node/node_identity.h"
#include "node/receive_folder.h"
#include "platform/background.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sysinfo.h"
#include "platform/runtime.h"
#include "pulse_controller/pulse.h"
#include "spell/upkeep.h"
#include "sync_exchange/epoch.h"
#include "system_commands/erase.h"
#include "system_commands/update.h"
#include "util/org_key.h"
#include "util/utf8.h"
#include "vault/connector_documents.h"
#include "vault/node_id.h"
#include "vault/purge.h"
#include "vault/upkeep.h"
#include "vault/spell_rebuild.h"

namespace fs = std::filesystem;

namespace zembra::main {
namespace {

// Runs blocking work (HTTP waits, file scans) on a thread of its own, joined at the program's end.
void spawn_blocking(std::string name, std::function<void()> work) {
  (void)platform::background().spawn(std::move(name), std::move(work));
}

// A setting, or nothing when absent or unreadable (sealed values opened).
std::optional<std::string> read_setting(const db::DbPool& pool, std::string_view key) {
  auto v = config::read_config_value(pool, key);
  return v ? *v : std::nullopt;
}

void emit_setup_status(platform::EventSink* events, SetupStatus& status, std::string_view phase,
                       std::string_view detail) {
  // After a final status (the database could not be opened) the boot thread's updates change nothing.
  if (!status.set(std::string(phase), std::string(detail))) return;
  // {"phase", "detail"} in that order, as the record is written.
  if (events) events->emit_text("setup-status", to_json(SetupStatusValue{std::string(phase), std::string(detail)}).dump(), true);
}

Result<void> start_with_database(const SetupHost& host, const db::DbPool& opened);
std::function<Result<void>()> reopen_database(const SetupHost& host, std::shared_ptr<SetupStatus> status);

// A pending erase of all data, with its full scope (system_commands/erase.h), before anything else of this
// start uses the data. The log folder goes too, so the log file is opened anew before the wipe's own lines
// are written.
void wipe_pending_erase(const SetupHost& host) {
  db::EraseScope scope = system_commands::full_erase_scope(db::AppFolders::from_environment());
  std::vector<std::pair<log::Level, std::string>> lines;
  scope.report = [&lines](log::Level level, std::string message) { lines.emplace_back(level, std::move(message)); };
  if (!db::apply_pending_erase(scope).marker_found) return;
  if (host.reopen_log) host.reopen_log();
  for (auto& [level, message] : lines) log::write(level, "db", std::move(message));
}

}  // namespace

void stop_sidecars(SetupResult& running) {
  if (running.backend) running.backend->stop();  // no restart after this
  for (std::string_view name : kSidecarsStoppedOnClose) stop_started_sidecar(name);
}

bool end_background_work(SetupResult& running, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  // Loops see the end; pauses and HTTP transfers end at once; no thread and no process starts any more.
  platform::background().stop();
  // The boot thread waits on the backend service: it ends once the service is stopped.
  if (running.backend) running.backend->stop();
  std::vector<std::string> left = platform::background().join(left_ms());
  // Then the shared runtime: its IO threads stop, blocking work in progress is waited for.
  if (left.empty()) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done] {
      platform::shared_runtime().shutdown();
      done->set_value();
    }).detach();
    if (finished.wait_for(left_ms()) != std::future_status::ready) left.emplace_back("shared runtime");
  }
  // Nothing starts a sidecar any more: the ones running go.
  stop_sidecars(running);
  if (!left.empty()) {
    log::warn("app", "[app] background work still running at the end ({}); the process ends without waiting longer",
              fmt::join(left, ", "));
    return false;
  }
  return true;
}

fs::path dbinit_error_file() { return platform::paths::runtime_dir() / "zembra-dbinit-error.log"; }

Result<SetupResult> setup_app(SetupHost& host) {
  platform::StateRegistry& state = *host.state;
  platform::EventSink* events = host.events;
  SetupResult result;

  // A backend service left from an earlier run (the program was killed, or its PID file went with a wipe)
  // is stopped before anything touches its data folder; then the one wipe of this start.
  if (const fs::path data = platform::paths::app_data_dir(); !data.empty()) {
    if (stop_stale_backends(data / "backend-data", config::backend_port()) > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // its port is free again
  }
  wipe_pending_erase(host);
  // Files of transfers that a crash cut off.
  p2p::remove_leftovers(p2p::receive_folder());
  // A download an interrupted update left behind goes too (the update downloads into the data folder).
  system_commands::remove_update_leftovers(platform::paths::app_data_dir());

  // 1. Setup status.
  auto status = std::make_shared<SetupStatus>();
  state.manage(status);
  state.manage(std::make_shared<AppExit>(AppExit{host.exit_app, host.restart_app}));

  // The connector's secret file of earlier versions goes before the backend starts.
  connector_cowork::remove_legacy_secret_file(platform::paths::app_data_dir());

  // 3. The backend boot thread. The database pool it may read is registered below, maybe later.
  BackendSidecarOptions bo;
  bo.app_data_dir = platform::paths::app_data_dir();
  bo.resources_dir = platform::paths::resources_dir();
  bo.sidecar = platform::paths::bin_dir() / "zembra-backend";
  bo.boot_log = platform::paths::runtime_dir() / "zembra-backend-boot.log";
  bo.local_secret = init_local_secret();
  bo.chat_model = [&state] {
    std::optional<std::string> stored;
    if (auto* pool = state.try_get<db::DbPool>()) stored = read_setting(*pool, "active_chat_model");
    return llm::model_manager::default_chat_model(stored);
  };
  bo.status = [events, status](std::string_view phase, std::string_view detail) {
    emit_setup_status(events, *status, phase, detail);
  };
  if (!host.ui_origin.empty()) bo.extra_env = {{"ZEMBRA_UI_ORIGIN", host.ui_origin}};
  // The NAS page's network shares are listed by our own tool beside the program.
  bo.extra_env.emplace_back("ZEMBRA_SMB_LIST", (platform::paths::bin_dir() / "zembra-smb-list").string());
  // The folders the NAS open rule keeps out: the service refuses them as sources by the same rule.
  bo.extra_env.emplace_back("ZEMBRA_OWN_FOLDERS", own_folders_json());
  result.backend = std::make_shared<BackendSidecar>(std::move(bo));
  // Erasing all data wipes at once: the window and the service end first, then the same wipe as at the
  // start.
  state.manage(std::make_shared<EraseWipe>(EraseWipe{[host, backend = result.backend] {
    if (host.end_window) host.end_window();
    backend->stop();
    wipe_pending_erase(host);
  }}));
  try {
    (void)platform::background().spawn("backend boot", [backend = result.backend] { backend->run(); });
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }

  // 4. The database, opened synchronously (the replication's merge rules set before any table is read).
  vault::merge_connector_documents_as_one();
  auto pool = db::init_db(db::AppFolders::from_environment());
  if (!pool) {
    std::ofstream err(dbinit_error_file(), std::ios::binary | std::ios::trunc);
    if (err) err << "db::init_db failed:\n" << pool.error().message << "\n";
    if (pool.error().message.starts_with(kVaultKeyMissing)) {
      // The key can come back from the recovery escrow, whose commands need no database: the program
      // keeps serving the UI and says why nothing else works. Once the key is restored the database
      // opens and the rest of setup runs (DatabaseReopen).
      log::error("app", "[setup] the database stays closed: {}", pool.error().message);
      status->set_final("failed", pool.error().message);
      if (events) events->emit_text("setup-status", to_json(status->get()).dump(), true);
      result.database_open = false;
      state.manage(std::make_shared<DatabaseReopen>(DatabaseReopen{reopen_database(host, status)}));
      if (host.nudge_window) host.nudge_window();
      return result;
    }
    return fail("DB init failed: " + pool.error().message);
  }
  if (auto r = start_with_database(host, *pool); !r) return std::unexpected(r.error());
  return result;
}

namespace {

// Setup from the open database on: the states that need it and the background tasks.
Result<void> start_with_database(const SetupHost& host, const db::DbPool& opened) {
  platform::StateRegistry& state = *host.state;
  platform::EventSink* events = host.events;
  // Before anything of this run writes: what the peers may hold of this database (sync_exchange/epoch.h).
  tcp_sync::note_opened_clock(opened);
  auto shared_pool = std::make_shared<db::DbPool>(opened);
  state.manage(shared_pool);

  // 5. Crash reports of earlier runs.
  spawn_blocking("crash relay", [p = *shared_pool] {
    crash::RelayOptions ro;
    ro.crash_dir = platform::paths::crashes_dir();
    ro.read_setting = [p](std::string_view key) { return read_setting(p, key); };
    ro.local_secret = init_local_secret();
    crash::relay_crash_reports(ro);
  });

  // 8. The Orchestrator (self-identity phrases, intent router, the web-search client of BRAVE_API_KEY);
  // 11-13. the hardware profile's context budget, the governor and AppState.
  std::optional<std::string> brave_key;
  if (const char* k = std::getenv("BRAVE_API_KEY"); k != nullptr && utf8::is_valid(k)) brave_key = k;
  auto orchestrator = orchestrator::new_orchestrator(platform::paths::app_data_dir(), std::move(brave_key));
  if (!orchestrator) return fail(orchestrator.error().message);
  auto app_state = std::make_shared<AppState>();
  app_state->orchestrator =
      orchestrator::make_shared_orchestrator(platform::shared_runtime().executor(), std::move(*orchestrator));
  app_state->context_token_budget =
      context_builder::token_budget_for(llm::watchdog::detect_hardware_profile().gpu_tier);
  state.manage(app_state);
  // 14. The P2P server record, absent.
  state.manage(std::make_shared<P2pServerState>());
  // 15-16. The node id and the peer-sync state.
  auto peer = std::make_shared<peer_sync::PeerSyncState>();
  {
    // A database copied to another installation takes a new node id for its new work (the program's own
    // restore carries the id on).
    std::error_code ec;
    const bool restored = std::filesystem::exists(db::restored_marker_path(shared_pool->path()), ec);
    const std::string installation = peer_sync::installation_digest(
        platform::sysinfo::machine_id(), platform::paths::app_data_dir().string());
    if (auto bound = peer_sync::bind_node_to_installation(*shared_pool, installation, restored); !bound)
      log::warn("peer_sync", "[peer_sync] node id not bound to this installation: {}", bound.error().message);
  }
  peer->node_id = peer_sync::get_or_create_node_id(*shared_pool);
  state.manage(peer);
  // Documents written here before devices were told apart become this device's, once and before any
  // upkeep runs: upkeep acts only on the documents of this device's node id.
  // (Only with the id the database holds: a stand-in id of a failed read would claim them for nobody.)
  auto stored_id = vault::get_or_create_node_id(*shared_pool);
  auto claimed = stored_id ? vault::claim_unstamped_documents(*shared_pool, *stored_id)
                           : Result<std::uint64_t>(std::unexpected(stored_id.error()));
  if (!claimed)
    log::warn("vault", "[vault] unstamped documents not claimed: {}", claimed.error().message);
  else if (*claimed > 0)
    log::info("vault", "[vault] {} documents without a device stamped with this device's node id", *claimed);
  // LAN discovery and the master heartbeat, both replaying the offline queue to a master that appears:
  // only to a master at the address of a peer of this organisation that proves the organisation's key. A
  // master is one only when its record carries this organisation's tag.
  network::set_own_tag(*app_state->discovery->services, [pool = *shared_pool]() -> std::optional<std::string> {
    return util::org_key::discovery_tag(peer_sync::get_or_create_org_id(pool));
  });
  const offline_queue::MasterAccess master_access = master_access_of(*peer, *shared_pool);
  network::start_discovery(
      *app_state->discovery,
      {.events = events,
       .on_master_resolved = network::discovery_flush_hook(
           {.events = events,
            .flush = offline_queue::discovery_flush(*shared_pool, master_access),
            .is_peer = master_access.is_peer})});
  platform::shared_runtime().spawn([events, services = app_state->discovery->services,
                                    flush = offline_queue::heartbeat_flush(*shared_pool, master_access),
                                    credentials = master_access.credentials]() -> asio::awaitable<void> {
    return network::run_master_heartbeat(
        {.events = events, .services = services, .flush = flush, .credentials = credentials});
  });
  // 17. The single-flight flag of model pulls.
  state.manage(std::make_shared<llm::model_manager::ModelPullLock>());
  // The llama-server launcher that the model check and the settings commands end in.
  state.manage(std::make_shared<LlamaServerLauncher>(LlamaServerLauncher{.options = {.warm_up = warm_prompt_cache}}));
  // 18. The spell corrector's slot, empty until its start-up task has built one.
  auto spell_slot = std::make_shared<spell::SpellCorrectorSlot>(platform::shared_runtime().executor());
  state.manage(spell_slot);
  // The folder picker's dialog on the main window (none in headless runs).
  state.manage(std::make_shared<FolderDialogHost>(FolderDialogHost{host.open_file_dialog}));

  // 19. Background tasks, in order; none is awaited here (the end joins them).
  platform::shared_runtime().spawn(spell::init_from_vault(*shared_pool, spell_slot, vault::purge_stale));
  platform::shared_runtime().spawn(
      [pool = *shared_pool, events]() -> asio::awaitable<void> {
        return pulse_controller::run(pool, events, {.period = pulse_controller::period_setting()});
      });
  {
    agent::TaskQueueContext queue;  // recovery of interrupted tasks, then the scheduler
    queue.pool = *shared_pool;
    queue.events = events;
    queue.orchestrator = app_state->orchestrator;  // the recovery applies a stored search key
    queue.check_readable_path = [](std::string_view path) { return governor::check_readable_path(path); };
    agent::start_task_queue(std::move(queue));
  }
  start_model_watchdog(state, events);
  onnx_embed::configure({.settings = config::settings_reader(*shared_pool)});
  platform::shared_runtime().spawn(onnx_embed::startup_check);
  platform::shared_runtime().spawn(
      [pool = *shared_pool]() -> asio::awaitable<void> { return intent_memory::decay_and_seed(pool); });
  ivf::start_warm_up(*shared_pool, platform::shared_runtime());  // the first search finds the index in memory
  {
    // Connectors: the start-up recovery, then the scheduled loop; the end of the runtime ends both.
    auto sync = std::make_shared<connector_sync::SyncEnv>();
    sync->pool = *shared_pool;
    sync->events = events;
    sync->vault = vault::connector_vault_index();
    // New pulled text reaches the spell corrector as a folder's does.
    sync->after_documents_written = [pool = *shared_pool, spell_slot] {
      platform::shared_runtime().spawn(
          [pool, spell_slot]() -> asio::awaitable<void> { return vault::rebuild_spell_after_connector(pool, spell_slot); });
    };
    sync->kinds = connector_sync::built_in_kinds(util::Secret(init_local_secret()));
    state.manage(sync);
    platform::shared_runtime().spawn(connector_sync::recover_connectors_on_startup(sync));
    platform::shared_runtime().spawn(connector_sync::run_scheduled_sync_loop(sync));
  }
  // Once per run, signed in or not (signed out it only notes why at debug level).
  spawn_blocking("knowledge patches", [p = *shared_pool] { cloud::sync_patches_at_startup(p); });
  diagnostics::start_replay_api(*shared_pool);  // local tools' view of the traces, until the end
  spawn_blocking("hardware check", [events] {
    if (events) check_hardware_at_startup(*events);
  });
  if (host.nudge_window) host.nudge_window();

  log::info("app", "[setup] setup complete");
  return {};
}

std::function<Result<void>()> reopen_database(const SetupHost& host, std::shared_ptr<SetupStatus> status) {
  auto mu = std::make_shared<std::mutex>();
  return [host, status, mu]() -> Result<void> {
    std::lock_guard lock(*mu);
    if (host.state->try_get<db::DbPool>() != nullptr) return {};  // opened already
    platform::EventSink* events = host.events;
    auto say = [&] {
      if (events) events->emit_text("setup-status", to_json(status->get()).dump(), true);
    };
    auto pool = db::init_db(db::AppFolders::from_environment());
    Result<void> started = pool ? start_with_database(host, *pool) : Result<void>(std::unexpected(pool.error()));
    if (!started) {
      const std::string text = fmt::format(
          "VAULT_REOPEN: the vault key is back, but the database did not open ({}). Restart ZEMBRA to open it.",
          started.error().message);
      log::error("app", "[setup] {}", text);
      status->set_final("failed", text);
      say();
      return fail(text);
    }
    log::info("app", "[setup] the database is open again after the vault key was restored");
    status->lift_final();
    say();
    return {};
  };
}

}  // namespace
}  // namespace zembra::main
