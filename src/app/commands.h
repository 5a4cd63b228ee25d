#pragma once
// Registration of command bodies: one function per subsystem, all called by register_all_commands.
#include "app/dispatcher.h"

namespace zembra::main {

// greet, get_setup_status, get_local_secret and the file-path guard.
void register_app_commands(Dispatcher& d);
// Cloud session tokens, the master PIN commands, the identity commands and identity_lock.
void register_identity_commands(Dispatcher& d);
// The recovery-code and identity-password escrows of the vault key (app/commands_escrow.cpp).
void register_escrow_commands(Dispatcher& d);
// list_backups, delete_backup, export_backup, perform_automated_backup, perform_restore, restore_from_path.
void register_backup_commands(Dispatcher& d);
// db_encryption_status.
void register_db_commands(Dispatcher& d);
// get_accel_profile, download_bootstrap_model, launch_ollama_if_needed, check_system_readiness, the model
// commands and the context-window commands.
void register_llm_commands(Dispatcher& d);
// config_get, config_set, config_get_all.
void register_config_commands(Dispatcher& d);
// embed_document.
void register_embed_commands(Dispatcher& d);
// extract_file_text, read_file_base64, vault_purge_stale and the SpellCorrector state.
void register_vault_commands(Dispatcher& d);
// The task queue: task_create, task_get, task_list, task_pause, task_resume, task_cancel, agent_continue.
void register_agent_commands(Dispatcher& d);
// p2p_server_addr, p2p_start_server, p2p_send_file, request_file_from_peer and get_node_id.
void register_network_commands(Dispatcher& d);
// The chat history and session commands.
void register_chat_commands(Dispatcher& d);
// Intent-memory feedback, pair similarity and the learning events and metrics.
void register_learning_commands(Dispatcher& d);
// submit_query: one chat turn.
void register_query_commands(Dispatcher& d);
// set_brave_api_key (commands_web.cpp).
void register_web_commands(Dispatcher& d);
// The connector registry commands, connector_sync_now, gdrive_connect, gdrive_connection_status,
// gdrive_disconnect.
void register_connector_commands(Dispatcher& d);
// The cloud account: sign-in, session, account, knowledge patches, credits (commands_cloud.cpp).
void register_cloud_commands(Dispatcher& d);

}  // namespace zembra::main
