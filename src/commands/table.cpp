/*
 * Maps each command name the interface can send to its handler. Each entry gives the name and
 * whether the handler runs synchronously or returns an awaitable body. It also gives the message
 * shown when a window other than the main one calls it, with nullptr allowing any window. Some
 * entries add an error text mode, and a few add an immediate handler tried before the async body.
 * Related commands share one main-window message, so a caller outside the main window is refused
 * before any handler runs.
 */
#include "commands/handlers.h"

namespace commands {

namespace {
// Refuses the startup status and retry commands outside the main window.
constexpr const char* kMainOnlyStartup = "Startup recovery is only available in the main window";
// For take_desktop_launches.
constexpr const char* kMainOnlyLaunch = "Desktop launches are only available in the main window";
// For the profile import preview and confirm pair.
constexpr const char* kMainOnlyImport = "Host imports are available in the main window only";
// For key generation and both encrypted backup commands.
constexpr const char* kMainOnlyVault = "Vault tools are available in the main window only";
// For attaching to and listing tmux sessions.
constexpr const char* kMainOnlyTmux = "tmux is available in the main window";
// For metrics sampling, port forwards and SOCKS5 proxies.
constexpr const char* kMainOnlyTools = "Session tools are available in the main window";
// Marks commands whose errors are reported with their whole chain joined, as used by
// sample_server_metrics and the remote file, transfer, update and AI commands.
constexpr ErrorText kJoined = ErrorText::Joined;
}  // namespace

// Built once on the first call, because a function-local static is initialised exactly once. Every
// later call returns the same vector. write_session spells out ErrorText::Outermost in its entry
// to reach the fifth field, its immediate handler write_session_now.
const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"get_startup_status", AsyncHandler{&get_startup_status}, kMainOnlyStartup},
      {"retry_startup", AsyncHandler{&retry_startup}, kMainOnlyStartup},
      {"take_desktop_launches", SyncHandler{&take_desktop_launches}, kMainOnlyLaunch},
      {"get_app_version", SyncHandler{&get_app_version}, nullptr},
      {"list_local_dir", SyncHandler{&list_local_dir}, nullptr},
      {"local_mkdir", SyncHandler{&local_mkdir}, nullptr},
      {"local_rename", SyncHandler{&local_rename}, nullptr},
      {"local_delete", SyncHandler{&local_delete}, nullptr},
      {"is_local_dir", SyncHandler{&is_local_dir}, nullptr},
      {"list_local_drives", SyncHandler{&list_local_drives}, nullptr},
      {"get_local_home_dir", SyncHandler{&get_local_home_dir}, nullptr},
      {"list_hosts", SyncHandler{&list_hosts}, nullptr},
      {"save_host", SyncHandler{&save_host}, nullptr},
      {"delete_host", SyncHandler{&delete_host}, nullptr},
      {"duplicate_host", SyncHandler{&duplicate_host}, nullptr},
      {"move_host_to_folder", SyncHandler{&move_host_to_folder}, nullptr},
      {"list_folders", SyncHandler{&list_folders}, nullptr},
      {"create_folder", SyncHandler{&create_folder}, nullptr},
      {"rename_folder", SyncHandler{&rename_folder}, nullptr},
      {"delete_folder", SyncHandler{&delete_folder}, nullptr},
      {"trust_host_key", SyncHandler{&trust_host_key}, nullptr},
      {"remove_trusted_host_key", SyncHandler{&remove_trusted_host_key}, nullptr},
      {"get_ssh_preferences", SyncHandler{&get_ssh_preferences}, nullptr},
      {"save_ssh_preferences", SyncHandler{&save_ssh_preferences}, nullptr},
      {"import_ssh_config", AsyncHandler{&import_ssh_config}, nullptr},
      {"preview_profile_import", AsyncHandler{&preview_profile_import}, kMainOnlyImport},
      {"confirm_profile_import", AsyncHandler{&confirm_profile_import}, kMainOnlyImport},
      {"save_workspace_file", AsyncHandler{&save_workspace_file}, nullptr},
      {"pick_workspace_file", AsyncHandler{&pick_workspace_file}, nullptr},
      {"save_text_file", AsyncHandler{&save_text_file}, nullptr},
      {"generate_ssh_keypair", AsyncHandler{&generate_ssh_keypair}, kMainOnlyVault},
      {"export_encrypted_backup", AsyncHandler{&export_encrypted_backup}, kMainOnlyVault},
      {"import_encrypted_backup", AsyncHandler{&import_encrypted_backup}, kMainOnlyVault},
      {"connect_ssh", AsyncHandler{&connect_ssh}, nullptr},
      {"connect_local_shell", AsyncHandler{&connect_local_shell}, nullptr},
      {"write_session", AsyncHandler{&write_session}, nullptr, ErrorText::Outermost, &write_session_now},
      {"broadcast_write_sessions", AsyncHandler{&broadcast_write_sessions}, nullptr},
      {"resize_session", AsyncHandler{&resize_session}, nullptr},
      {"close_session", AsyncHandler{&close_session}, nullptr},
      {"respond_ssh_auth", SyncHandler{&respond_ssh_auth}, nullptr},
      {"cancel_ssh_attempt", SyncHandler{&cancel_ssh_attempt}, nullptr},
      {"attach_tmux_session", AsyncHandler{&attach_tmux_session}, kMainOnlyTmux},
      {"list_tmux_sessions", AsyncHandler{&list_tmux_sessions}, kMainOnlyTmux},
      {"sample_server_metrics", AsyncHandler{&sample_server_metrics}, kMainOnlyTools, kJoined},
      {"start_local_forward", AsyncHandler{&start_local_forward}, kMainOnlyTools},
      {"stop_local_forward", AsyncHandler{&stop_local_forward}, kMainOnlyTools},
      {"start_socks5_proxy", AsyncHandler{&start_socks5_proxy}, kMainOnlyTools},
      {"stop_socks5_proxy", AsyncHandler{&stop_socks5_proxy}, kMainOnlyTools},
      {"list_local_forwards", SyncHandler{&list_local_forwards}, kMainOnlyTools},
      {"get_local_forward", SyncHandler{&get_local_forward}, kMainOnlyTools},
      {"list_socks5_proxies", SyncHandler{&list_socks5_proxies}, kMainOnlyTools},
      {"connect_remote_files", AsyncHandler{&connect_remote_files}, nullptr},
      {"disconnect_remote_files", SyncHandler{&disconnect_remote_files}, nullptr},
      {"list_remote_dir", AsyncHandler{&list_remote_dir}, nullptr, kJoined},
      {"cancel_remote_listing", SyncHandler{&cancel_remote_listing}, nullptr},
      {"remote_mkdir", AsyncHandler{&remote_mkdir}, nullptr, kJoined},
      {"remote_rename", AsyncHandler{&remote_rename}, nullptr, kJoined},
      {"remote_delete", AsyncHandler{&remote_delete}, nullptr, kJoined},
      {"remote_chmod", AsyncHandler{&remote_chmod}, nullptr, kJoined},
      {"start_transfer", AsyncHandler{&start_transfer}, nullptr, kJoined, &start_transfer_now},
      {"cancel_transfer", SyncHandler{&cancel_transfer}, nullptr},
      {"read_remote_text", AsyncHandler{&read_remote_text}, nullptr},
      {"save_remote_text", AsyncHandler{&save_remote_text}, nullptr},
      {"check_for_update", AsyncHandler{&check_for_update}, nullptr, kJoined},
      {"download_and_launch_update", AsyncHandler{&download_and_launch_update}, nullptr, kJoined},
      {"ai_chat_completion", AsyncHandler{&ai_chat_completion}, nullptr, kJoined},
      {"set_ai_api_key", SyncHandler{&set_ai_api_key}, nullptr},
      {"clear_ai_api_key", SyncHandler{&clear_ai_api_key}, nullptr},
  };
  // Returned by reference; the table lives until the program ends.
  return table;
}

}  // namespace commands
