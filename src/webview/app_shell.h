#pragma once
// The Linux window shell: one GTK window "main" holding a WebKitGTK webview that shows the
// embedded interface, the bridge between page and dispatcher, the single-instance guard and, under
// --automation, the WebDriver session. Start-up (lib.h) drives it through ShellBuilder; the command
// layer sees it as bridge::Shell.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

#include "app/lib.h"
#include "webview/app_config.h"
#include "webview/bridge_endpoint.h"
#include "webview/file_drop.h"
#include "webview/keys_before_press.h"
#include "webview/native_dialogs.h"
#include "webview/outbox.h"
#include "webview/page_memory.h"
#include "webview/shell_commands.h"
#include "webview/single_instance.h"

namespace webview {

inline constexpr std::string_view kAutomationSwitch = "--automation";

class AppShell final : public app::ShellBuilder, public bridge::Shell {
 public:
  // `args` without the automation switch; `automation` when it was given.
  AppShell(std::vector<std::string> args, bool automation);

  // app::ShellBuilder
  void register_single_instance(app::SecondInstanceCallback callback) override;
  void register_dialogs() override;
  void register_setup(std::function<void()> hook) override;
  void register_invoke_handler(commands::Dispatcher& dispatcher) override;
  std::shared_ptr<app::AppContext> build_context() override;
  void build(std::shared_ptr<app::AppContext> context) override;
  [[noreturn]] void run_event_loop() override;
  std::shared_ptr<const transfer::FtpsTrust> ftps_trust() override;
  bridge::Shell& shell() override { return *this; }
  bool has_main_window() const override { return window_ != nullptr; }
  void reveal_main_window_if_hidden() override;

  // bridge::Shell
  std::shared_ptr<bridge::ChannelSink> open_channel(const std::string& window, std::uint64_t id) override;
  void emit_to(const std::string& window, const std::string& event, const core::Json& payload) override;
  void show_main_window() override;
  bridge::FileDialogResult pick_files(const bridge::FileDialogRequest& request) override;

 private:
  void create_web_context();
  void create_main_window();
  void on_call(std::string cmd, core::Json args, commands::Responder respond);
  void open_externally(const char* uri);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer);

  const std::vector<std::string> args_;
  const bool automation_;
  // The shell commands this executable has for the end-to-end suite (trust_hooks.h,
  // automation_commands.h): none in the app.
  const std::vector<std::string_view> test_commands_;
  std::unique_ptr<InstanceGuard> guard_;
  app::SecondInstanceCallback on_second_instance_;
  std::function<void()> setup_;
  commands::Dispatcher* dispatcher_ = nullptr;
  std::shared_ptr<app::AppContext> context_;

  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::shared_ptr<Outbox> outbox_;
  std::unique_ptr<Deliverer> deliverer_;
  std::unique_ptr<ShellCommands> shell_commands_;
  std::unique_ptr<NativeDialogs> dialogs_;
  std::unique_ptr<FileDropTarget> file_drop_;
  std::unique_ptr<PageMemory> page_memory_;
  KeysBeforePress keys_before_press_;
  bool automation_view_taken_ = false;

  std::mutex handovers_mutex_;  // guards handovers_
  std::vector<Handover> handovers_;
};

}  // namespace webview
