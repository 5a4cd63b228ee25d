/*
 * Builds a fixed, read-only catalogue of the commands the user interface can call and answers
 * lookups in it. Each row gives a command's name, its parameters in order, whether it is
 * synchronous or asynchronous, and an area tag. The parameter helpers turn a key into a typed
 * description, build_table() assembles the rows from them, and table() keeps the result for the
 * life of the process. A by-name index points into that same storage, so listing and lookup share
 * the same row objects. The two kind predicates at the end classify parameters: whether a kind
 * counts as JSON, and whether it is optional.
 */
#include "app/command_table.h"

#include <algorithm>
#include <unordered_map>

namespace zembra::main {
namespace {

// One-letter aliases keep the mode column of the rows below narrow; the mode is the third field of
// a row, after the parameter list.
constexpr Mode S = Mode::Sync;
constexpr Mode A = Mode::Async;

// Parameter shorthands; each names its key exactly as the user interface sends it.
Param text(std::string_view k) { return {k, Kind::Text, {}}; }
// The parameter kind is Bool although the helper is called flag; opt_flag pairs with OptBool in
// the same way.
Param flag(std::string_view k) { return {k, Kind::Bool, {}}; }
Param integer(std::string_view k) { return {k, Kind::Int, {}}; }
// Has a kind of its own rather than sharing Int, so code that reads the table can tell a port from
// an ordinary integer such as "topK".
Param port(std::string_view k) { return {k, Kind::Port, {}}; }
Param opt_text(std::string_view k) { return {k, Kind::OptText, {}}; }
Param opt_int(std::string_view k) { return {k, Kind::OptInt, {}}; }
Param opt_u32(std::string_view k) { return {k, Kind::OptU32, {}}; }
// The optional numeric kinds are kept apart: OptInt for counts such as "maxSteps", OptU32 for
// "page", OptNumber for "temperature". Choosing another helper for a row changes the declared
// kind, not just its spelling.
Param opt_number(std::string_view k) { return {k, Kind::OptNumber, {}}; }
Param opt_flag(std::string_view k) { return {k, Kind::OptBool, {}}; }
Param opt_json(std::string_view k) { return {k, Kind::OptJson, {}}; }
Param floats(std::string_view k) { return {k, Kind::Floats, {}}; }
// Unlike the plain value kinds, a record needs its third field: Kind::Record alone does not say
// which structure is meant, so the type name, such as "BackupTarget", goes with it.
Param record(std::string_view k, std::string_view type) { return {k, Kind::Record, type}; }
// The plural form uses Kind::Records with the name of the element type: "remoteDocs" is declared
// with "RemoteDocument".
Param records(std::string_view k, std::string_view type) { return {k, Kind::Records, type}; }
// The key can be overridden because one row, reset_node, uses "appHandle" instead of the default.
Param app(std::string_view k = "app") { return {k, Kind::App, {}}; }
// State parameters are told apart by the type name, not by the key. The key "state" stands for
// DbPool in task_get, AppState in identity_lock, PeerSyncState in get_node_id and SetupStatus in
// get_setup_status, so code that looked at the key alone would mix them up.
Param db(std::string_view k = "db") { return {k, Kind::State, "DbPool"}; }
Param app_state(std::string_view k = "state") { return {k, Kind::State, "AppState"}; }
// Has no default key because its rows differ: the sync rows use "state", while identity_unlock
// needs "peerState", since app_state() already takes "state" in that row.
Param peer_sync(std::string_view k) { return {k, Kind::State, "PeerSyncState"}; }
// This helper and the three after it take no argument, as their key is the same in every row that
// uses them.
Param p2p() { return {"p2p", Kind::State, "P2pServerState"}; }
Param spell() { return {"spell", Kind::State, "SpellCorrector"}; }
Param pull_lock() { return {"pullLock", Kind::State, "ModelPullLock"}; }
Param setup_status() { return {"state", Kind::State, "SetupStatus"}; }

// Row layout: name, parameters, mode, area. For example, submit_query has nine parameters: four
// are App or State kinds, the other five count as JSON, and three of those (sessionType, stream,
// imageData) are optional.
std::vector<Command> build_table() {
  // A braced list copies its elements into the vector, which costs little here because table()
  // calls this function once.
  return {
      // ---- application start-up and command dispatch
      {"get_local_secret", {app_state(), db()}, S, "app"},
      {"get_setup_status", {setup_status()}, S, "app"},
      {"get_system_health", {}, A, "app"},
      {"greet", {text("name")}, S, "app"},

      // ---- encrypted database and configuration store
      {"config_get", {db(), text("key")}, A, "db"},
      {"config_get_all", {db()}, A, "db"},
      {"config_set", {db(), text("key"), text("value")}, A, "db"},
      {"db_encryption_status", {app()}, S, "db"},

      // ---- identity, keys and backup
      {"backup_recovery_status", {app()}, S, "identity"},
      {"clear_session_tokens", {}, S, "identity"},
      {"confirm_backup_recovery", {app(), text("lastCharacters")}, S, "identity"},
      {"decrypt_from_escrow", {record("payload", "EscrowPayload"), text("identityPassword")}, A, "identity"},
      {"delete_backup", {app(), text("path")}, A, "identity"},
      {"encrypt_for_escrow", {text("vaultKey"), text("identityPassword")}, A, "identity"},
      {"ensure_backup_escrow", {app()}, S, "identity"},
      {"export_backup", {text("srcPath"), text("destPath")}, A, "identity"},
      {"get_pin_status", {}, S, "identity"},
      {"get_session_token", {flag("isRefresh")}, S, "identity"},
      {"identity_has_pin", {db()}, A, "identity"},
      {"identity_lock", {app_state()}, S, "identity"},
      {"identity_reset_pin", {app_state(), db(), text("oldPin"), text("newPin")}, A, "identity"},
      {"identity_set_pin", {app_state(), db(), text("pin")}, A, "identity"},
      {"identity_unlock", {app(), app_state(), db(), peer_sync("peerState"), text("pin")}, A, "identity"},
      {"list_backups", {app()}, A, "identity"},
      {"perform_automated_backup", {app(), record("target", "BackupTarget")}, A, "identity"},
      {"perform_restore", {app(), record("target", "BackupTarget")}, A, "identity"},
      {"regenerate_backup_recovery", {app()}, S, "identity"},
      {"restore_from_path", {app(), text("path")}, A, "identity"},
      {"restore_vault_key_from_escrow", {app(), text("recoveryCode")}, S, "identity"},
      {"set_master_pin", {text("pin")}, S, "identity"},
      {"store_session_token", {text("token"), flag("isRefresh")}, S, "identity"},
      {"verify_master_pin", {text("pin")}, S, "identity"},

      // ---- local language-model runtime
      {"check_system_readiness", {}, A, "llm"},
      {"delete_local_model", {text("name")}, A, "llm"},
      {"download_bootstrap_model", {app(), pull_lock(), text("model")}, A, "llm"},
      {"get_accel_profile", {}, A, "llm"},
      {"get_active_model", {db()}, A, "llm"},
      {"get_context_window", {app()}, A, "llm"},
      {"launch_ollama_if_needed", {}, A, "llm"},
      {"list_local_models", {}, A, "llm"},
      {"set_active_model", {app(), db(), text("model")}, A, "llm"},
      {"set_context_window", {app(), db(), text("value")}, A, "llm"},

      // ---- embeddings and vector index
      {"pq_search", {db("state"), floats("query"), integer("topK")}, A, "embed"},
      {"pq_train", {db("state")}, A, "embed"},

      // ---- document vault, text extraction and maintenance
      {"embed_document", {text("text")}, A, "vault"},
      {"extract_file_text", {text("path")}, S, "vault"},
      {"pick_vault_folder", {app()}, A, "vault"},
      {"read_file_base64", {text("path")}, S, "vault"},
      {"vault_clear_all", {db()}, A, "vault"},
      {"vault_folder_counts", {db()}, A, "vault"},
      {"vault_get_stats", {db()}, A, "vault"},
      {"vault_get_topics", {db()}, A, "vault"},
      {"vault_index_demo", {app(), db(), spell(), text("industry")}, A, "vault"},
      {"vault_index_folder", {app(), db(), app_state(), spell(), text("path")}, A, "vault"},
      {"vault_list_folders", {db()}, A, "vault"},
      {"vault_purge_stale", {db()}, A, "vault"},
      {"vault_remove_folder", {db(), text("folder")}, A, "vault"},
      {"vault_reset_embeddings", {db()}, A, "vault"},
      {"vault_search", {db(), text("query")}, A, "vault"},
      {"vault_sync_export", {db(), app_state()}, A, "vault"},

      // ---- chat query pipeline
      {"submit_query",
       {app(), app_state(), db(), spell(), text("text"), text("sessionId"), opt_text("sessionType"),
        opt_flag("stream"), opt_text("imageData")},
       A, "query"},

      // ---- chat sessions, intent memory and learning
      {"archive_session", {db(), text("sessionId")}, A, "chat"},
      {"clear_chat_history", {db()}, A, "chat"},
      {"delete_chat_session", {db(), text("sessionId")}, A, "chat"},
      {"get_archived_sessions", {db(), opt_text("sessionType")}, A, "chat"},
      {"get_chat_history", {db("state")}, A, "chat"},
      {"get_chat_sessions", {db(), opt_text("sessionType")}, A, "chat"},
      {"get_learning_metrics", {db()}, A, "chat"},
      {"get_pending_response", {db(), text("sessionId")}, A, "chat"},
      {"load_session", {db(), text("sessionId")}, A, "chat"},
      {"pin_session", {db(), text("sessionId"), flag("pinned")}, A, "chat"},
      {"query_pair_similarity", {text("a"), text("b")}, A, "chat"},
      {"record_learning_event", {db(), text("kind")}, A, "chat"},
      {"rename_session", {db(), text("sessionId"), text("name")}, A, "chat"},
      {"save_message", {db("state"), text("role"), text("content")}, A, "chat"},
      {"submit_implicit_feedback", {db(), text("queryText"), flag("positive")}, A, "chat"},
      {"submit_message_feedback", {db(), text("queryText"), flag("positive")}, A, "chat"},
      {"unarchive_session", {db(), text("sessionId")}, A, "chat"},

      // ---- agent, tools, overlays and task queue
      {"agent_continue", {app(), db(), text("taskId"), opt_int("extraSteps")}, A, "agent"},
      {"list_tools", {}, A, "agent"},
      {"overlay_activate", {db(), text("id")}, A, "agent"},
      {"overlay_create",
       {db(), app_state(), opt_text("id"), text("name"), text("systemPrompt"), opt_number("temperature"),
        opt_text("allowedTools"), opt_text("ragWeightBias")},
       A, "agent"},
      {"overlay_delete", {db(), text("id")}, A, "agent"},
      {"overlay_list", {db()}, A, "agent"},
      {"overlay_update", {db(), text("id"), text("systemPrompt")}, A, "agent"},
      {"python_exec", {app(), app_state(), text("code")}, A, "agent"},
      {"task_cancel", {db("state"), text("taskId")}, A, "agent"},
      {"task_create",
       {db("state"), text("taskType"), opt_text("payload"), opt_int("priority"), opt_int("maxSteps")}, A,
       "agent"},
      {"task_get", {db("state"), text("taskId")}, A, "agent"},
      {"task_list", {db("state"), opt_text("statusFilter")}, A, "agent"},
      {"task_pause", {db("state"), text("taskId")}, A, "agent"},
      {"task_resume", {db("state"), text("taskId")}, A, "agent"},

      // ---- web search and live data
      {"set_brave_api_key", {app_state(), db(), text("key")}, A, "web"},

      // ---- connectors
      {"connector_create", {db(), record("params", "CreateConnectorParams")}, A, "connectors"},
      {"connector_delete", {db(), text("id")}, A, "connectors"},
      {"connector_get", {db(), text("id")}, A, "connectors"},
      {"connector_list", {db()}, A, "connectors"},
      {"connector_list_due_retry", {db()}, A, "connectors"},
      {"connector_reset", {db(), text("id")}, A, "connectors"},
      {"connector_sync_now", {app(), db(), text("id")}, A, "connectors"},
      {"gdrive_connect", {}, A, "connectors"},
      {"gdrive_connection_status", {}, A, "connectors"},
      {"gdrive_disconnect", {}, A, "connectors"},

      // ---- device network: discovery, presence and transfer
      {"connect_direct_ip", {app(), text("ip"), port("port")}, A, "network"},
      {"p2p_send_file", {text("peerAddr"), text("filePath")}, A, "network"},
      {"p2p_server_addr", {p2p()}, S, "network"},
      {"p2p_start_server", {p2p(), text("destDir")}, A, "network"},
      {"request_file_from_peer",
       {p2p(), peer_sync("peerState"), db(), text("nodeId"), text("sourcePath")}, A, "network"},

      // ---- peer sync and replication
      {"get_node_id", {peer_sync("state")}, S, "sync"},
      {"get_org_id", {db()}, A, "sync"},
      {"get_sync_peers", {peer_sync("state")}, S, "sync"},
      {"get_sync_status", {peer_sync("state")}, S, "sync"},
      {"offline_queue_enqueue", {db(), text("opType"), text("operation")}, A, "sync"},
      {"offline_queue_flush", {db(), app_state(), opt_text("masterUrl")}, A, "sync"},
      {"offline_queue_status", {db()}, A, "sync"},
      {"vault_sync_receive", {app(), db(), app_state(), records("remoteDocs", "RemoteDocument")}, A, "sync"},

      // ---- cloud account
      {"account_sign_out", {}, A, "cloud"},
      {"account_status", {}, A, "cloud"},
      {"cloud_login", {text("email"), text("password")}, A, "cloud"},
      {"cloud_request", {text("method"), text("path"), opt_json("body")}, A, "cloud"},
      {"knowledge_patch_list", {db()}, A, "cloud"},
      {"knowledge_patch_sync", {db()}, A, "cloud"},
      {"refresh_cloud_session", {}, A, "cloud"},
      {"start_desktop_login_flow", {}, A, "cloud"},
      {"vault_get_balance", {}, A, "cloud"},
      {"vault_get_history", {opt_u32("page")}, A, "cloud"},

      // ---- observability, diagnostics and administration
      {"admin_get_recovery_sources", {db(), app_state()}, A, "diagnostics"},
      {"admin_import_journal", {db(), text("sourcePath")}, A, "diagnostics"},
      {"admin_initiate_master_handover", {app(), db(), app_state(), text("sourceId")}, A, "diagnostics"},
      {"check_update", {app()}, A, "diagnostics"},
      {"erase_all_data", {app(), db()}, A, "diagnostics"},
      {"get_node_status", {app_state()}, A, "diagnostics"},
      {"install_update", {app()}, A, "diagnostics"},
      {"promote_to_master", {app_state()}, A, "diagnostics"},
      {"reset_node", {app("appHandle")}, A, "diagnostics"},
  };
}

// Owns the rows. They are built on first use, under the language's thread-safe initialisation of
// local statics, and handed out only as const. The vector therefore never grows or moves its
// elements, which the pointers in index() and the span from command_table() depend on.
const std::vector<Command>& table() {
  static const std::vector<Command> t = build_table();
  return t;
}

const std::unordered_map<std::string_view, const Command*>& index() {
  // Filled inside a lambda so that the map can be const and is complete before any caller sees it.
  // Calling table() in there finishes the rows first, so at exit they are destroyed after this
  // map, whose pointers refer to them.
  static const auto m = [] {
    std::unordered_map<std::string_view, const Command*> m;
    // The loop variable must stay a reference: with a copy, &c would point at a temporary that is
    // gone after each pass. emplace keeps the first entry for a name, so a second row with the
    // same name would still appear in command_table() but could not be found here.
    for (const Command& c : table()) m.emplace(c.name, &c);
    return m;
  }();
  return m;
}

}  // namespace

// The span refers to the static rows without copying them and keeps the order in which they are
// written above.
std::span<const Command> command_table() { return table(); }

// Matches the whole name, case included. An unknown or empty name gives nullptr, so callers must
// test the result; a non-null pointer refers to the static row and must not be deleted.
const Command* find_command(std::string_view name) {
  const auto& m = index();
  auto it = m.find(name);
  return it == m.end() ? nullptr : it->second;
}

// Defined by exclusion: a kind added later counts as JSON unless it is named here. For config_get,
// "db" is State and gives false, while "key" is Text and gives true.
bool is_json_kind(Kind kind) { return kind != Kind::State && kind != Kind::App; }

// Defined by inclusion, the reverse of is_json_kind: these six kinds match the six opt_ helpers,
// and each of them is a JSON kind too.
bool is_optional_kind(Kind kind) {
  switch (kind) {
    case Kind::OptText:
    case Kind::OptInt:
    case Kind::OptU32:
    case Kind::OptNumber:
    case Kind::OptBool:
    case Kind::OptJson:
      return true;
    // A new optional kind must be added to the cases above. Otherwise it lands here and is
    // reported as required, and the default label keeps compilers from warning about the unhandled
    // enumerator.
    default:
      return false;
  }
}

}  // namespace zembra::main
