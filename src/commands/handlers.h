/*
 * Declares every command handler, grouped under the name of the source file that defines it. A
 * handler's return type decides how the dispatcher runs it: a SyncBody on the command thread, an
 * AsyncBody as a coroutine on the runtime executor.
 */
#pragma once
// The command handlers, one group per file. Each decodes its arguments in the order the
// interface's contract lists them and returns the body the dispatcher runs.
#include "commands/dispatcher.h"

namespace commands {

// startup_commands.cpp
AsyncBody get_startup_status(Args& args);
// Like get_startup_status, it returns an asynchronous body.
AsyncBody retry_startup(Args& args);
SyncBody take_desktop_launches(Args& args);
SyncBody get_app_version(Args& args);

// local_disk_commands.cpp
SyncBody list_local_dir(Args& args);
SyncBody local_mkdir(Args& args);
SyncBody local_rename(Args& args);
SyncBody local_delete(Args& args);
SyncBody is_local_dir(Args& args);
SyncBody list_local_drives(Args& args);
SyncBody get_local_home_dir(Args& args);

// host_commands.cpp
SyncBody list_hosts(Args& args);
SyncBody save_host(Args& args);
SyncBody delete_host(Args& args);
SyncBody duplicate_host(Args& args);
SyncBody move_host_to_folder(Args& args);
SyncBody list_folders(Args& args);
SyncBody create_folder(Args& args);
SyncBody rename_folder(Args& args);
SyncBody delete_folder(Args& args);
SyncBody trust_host_key(Args& args);
SyncBody remove_trusted_host_key(Args& args);
SyncBody get_ssh_preferences(Args& args);
SyncBody save_ssh_preferences(Args& args);

// vault_tool_commands.cpp
AsyncBody import_ssh_config(Args& args);
AsyncBody preview_profile_import(Args& args);
AsyncBody confirm_profile_import(Args& args);
AsyncBody save_workspace_file(Args& args);
AsyncBody pick_workspace_file(Args& args);
AsyncBody save_text_file(Args& args);
AsyncBody generate_ssh_keypair(Args& args);
AsyncBody export_encrypted_backup(Args& args);
AsyncBody import_encrypted_backup(Args& args);

// session_commands.cpp
AsyncBody connect_ssh(Args& args);
AsyncBody connect_local_shell(Args& args);
AsyncBody write_session(Args& args);
// Has an ImmediateHandler's signature, so it can answer write_session on the calling thread;
// answering none leaves the call to write_session's asynchronous body.
std::optional<core::Json> write_session_now(Args& args);
AsyncBody broadcast_write_sessions(Args& args);
AsyncBody resize_session(Args& args);
AsyncBody close_session(Args& args);
// Answering an authentication prompt and cancelling an attempt are both synchronous, so they run
// on the command thread.
SyncBody respond_ssh_auth(Args& args);
SyncBody cancel_ssh_attempt(Args& args);
AsyncBody attach_tmux_session(Args& args);
AsyncBody list_tmux_sessions(Args& args);

// session_tool_commands.cpp
AsyncBody sample_server_metrics(Args& args);
AsyncBody start_local_forward(Args& args);
AsyncBody stop_local_forward(Args& args);
AsyncBody start_socks5_proxy(Args& args);
AsyncBody stop_socks5_proxy(Args& args);
SyncBody list_local_forwards(Args& args);
SyncBody get_local_forward(Args& args);
SyncBody list_socks5_proxies(Args& args);

// file_commands.cpp
AsyncBody connect_remote_files(Args& args);
// Disconnecting is synchronous, while connecting is asynchronous.
SyncBody disconnect_remote_files(Args& args);
AsyncBody list_remote_dir(Args& args);
SyncBody cancel_remote_listing(Args& args);
AsyncBody remote_mkdir(Args& args);
AsyncBody remote_rename(Args& args);
AsyncBody remote_delete(Args& args);
AsyncBody remote_chmod(Args& args);
AsyncBody start_transfer(Args& args);
// The immediate form of start_transfer, with an ImmediateHandler's signature; in the code shown it
// always answers null.
std::optional<core::Json> start_transfer_now(Args& args);
SyncBody cancel_transfer(Args& args);
AsyncBody read_remote_text(Args& args);
AsyncBody save_remote_text(Args& args);

// service_commands.cpp
AsyncBody check_for_update(Args& args);
AsyncBody download_and_launch_update(Args& args);
AsyncBody ai_chat_completion(Args& args);
// Setting and clearing a key are synchronous store calls, while the chat itself is asynchronous.
SyncBody set_ai_api_key(Args& args);
SyncBody clear_ai_api_key(Args& args);

}  // namespace commands
