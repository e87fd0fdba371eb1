#include "webview/app_shell.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/env.h"
#include "core/error.h"
#include "commands/app_state.h"
#include "storage/data_dir.h"
#include "transfer/manager.h"
#include "updater/update_state.h"
#include "webview/asset_scheme.h"
#include "webview/automation_commands.h"
#include "webview/compositing.h"
#include "webview/input_order.h"
#include "webview/navigation_rules.h"
#include "webview/shell_permissions.h"
#include "webview/trust_hooks.h"
#include "webview/ui_thread.h"

namespace app {
// The context start-up carries from the context thread to the build, opaque outside the shell.
struct AppContext {
  webview::AppContext value;
};
}  // namespace app

namespace webview {

namespace {

// Buffers big enough for a burst of terminal output, small enough that a stalled page cannot
// make the process balloon. Each request the page keeps out can carry a batch.
constexpr OutboxLimits kOutboxLimits{.batches_in_flight = kRequestsOut};

// Loopback port 9 (discard): nothing the webview sends through it leaves the machine.
constexpr const char* kUnreachableProxy = "http://127.0.0.1:9";

// Every key and button event the display queues for the app passes here before the toolkit takes
// it (see webview/input_order.h). Events the web engine hands back to the toolkit itself (a key the
// page did not use) do not come from the display's queue and go their own way at once.
void keep_input_order() {
  using Order = InputOrder<GdkEvent*>;
  static Order* order = new Order(  // lives as long as the display
      [](GdkEvent* event) {
        gtk_main_do_event(event);
        gdk_event_free(event);
      },
      [] {
        // An idle callback of the default priority runs after those already queued, among them
        // the input method's commits and compositions for the key just handed on.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer) -> gboolean {
              order->settled();
              return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
      });
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) {
        switch (event->type) {
          case GDK_KEY_PRESS:
          case GDK_KEY_RELEASE:
            order->arrived(gdk_event_copy(event), true);
            return;
          case GDK_BUTTON_PRESS:
          case GDK_2BUTTON_PRESS:
          case GDK_3BUTTON_PRESS:
          case GDK_BUTTON_RELEASE:
            if (order->holding()) {
              order->arrived(gdk_event_copy(event), false);
              return;
            }
            break;
          default:
            break;
        }
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

std::string current_directory() {
  char* cwd = ::getcwd(nullptr, 0);
  std::string out = cwd ? cwd : "";
  std::free(cwd);
  return out;
}

// $XDG_<kind>_HOME (absolute only), else $HOME/<fallback>.
std::string xdg_dir(const char* variable, const char* fallback) {
  auto& env = core::process_environment();
  if (auto v = env.get(variable); v && !v->empty() && v->front() == '/') return *v;
  std::string home = env.get("HOME").value_or("");
  if (home.empty()) home = g_get_home_dir();
  return home + "/" + fallback;
}

// Editing entries stay in the page's context menu; entries that navigate, open windows, download
// or inspect go.
bool removable_menu_action(WebKitContextMenuAction action, bool automation) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return !automation;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  const bool automation = GPOINTER_TO_INT(data) != 0;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* i = items; i; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    if (removable_menu_action(webkit_context_menu_item_get_stock_action(item), automation))
      webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The terminal's paste reads the clipboard; nothing else is granted.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<ShellCommands*>(data)->window_state_changed(event->new_window_state);
  return FALSE;
}

gboolean run_setup(gpointer data) {
  auto* hook = static_cast<std::function<void()>*>(data);
  (*hook)();
  return G_SOURCE_REMOVE;
}

// A sender for a window that does not exist: it takes nothing.
class ClosedSink final : public bridge::ChannelSink {
 public:
  bool send(core::Json) override { return false; }
};

}  // namespace

namespace {

std::vector<std::string_view> test_commands() {
  std::vector<std::string_view> names;
  for (auto names_of : {trust_hook_commands(), automation_commands()}) names.insert(names.end(), names_of.begin(), names_of.end());
  return names;
}

}  // namespace

AppShell::AppShell(std::vector<std::string> args, bool automation)
    : args_(std::move(args)), automation_(automation), test_commands_(test_commands()) {
  if (!automation_) {
    // The remote inspector and WebDriver endpoints stay closed unless we run under automation,
    // whatever the environment says.
    g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
}

void AppShell::register_single_instance(app::SecondInstanceCallback callback) {
  on_second_instance_ = std::move(callback);
  auto dir = instance_socket_dir(core::process_environment(), ::getuid());
  if (!dir) {
    std::fprintf(stderr, "tarnwick: no private runtime directory; starting without the single-instance guard\n");
    return;
  }
  auto [outcome, guard] = InstanceGuard::acquire(*dir, Handover{args_, current_directory()});
  switch (outcome) {
    case InstanceGuard::Outcome::HandedOver:
      std::fflush(stdout);
      _exit(0);
    case InstanceGuard::Outcome::Unguarded:
      std::fprintf(stderr, "tarnwick: could not reach or become the running instance; starting on its own\n");
      return;
    case InstanceGuard::Outcome::First:
      guard_ = std::move(guard);
      return;
  }
}

void AppShell::register_dialogs() {
  // Choosers are created on demand; they get their parent once the main window exists.
  dialogs_ = std::make_unique<NativeDialogs>(automation_);
}

bridge::FileDialogResult AppShell::pick_files(const bridge::FileDialogRequest& request) {
  return dialogs_->show_blocking(request);
}

void AppShell::register_setup(std::function<void()> hook) { setup_ = std::move(hook); }

void AppShell::register_invoke_handler(commands::Dispatcher& dispatcher) { dispatcher_ = &dispatcher; }

std::shared_ptr<app::AppContext> AppShell::build_context() {
  return std::make_shared<app::AppContext>(app::AppContext{app_context()});
}

void AppShell::build(std::shared_ptr<app::AppContext> context) {
  context_ = std::move(context);
  mark_ui_thread();
  g_set_prgname("tarnwick");  // the window class the .desktop file's StartupWMClass names
  g_set_application_name(std::string(context_->value.config.identity.product_name).c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw core::Error("cannot open the display");
  keep_input_order();

  GList* icons = g_list_append(nullptr, gdk_pixbuf_new_from_data(window_icon_rgba().data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                 kWindowIconSize, kWindowIconSize, kWindowIconSize * 4,
                                                                 nullptr, nullptr));
  for (auto png : window_icon_pngs()) {
    // A larger size that does not decode is left out; the 32-pixel icon always serves.
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) continue;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) icons = g_list_append(icons, g_object_ref(pixbuf));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);

  outbox_ = std::make_shared<Outbox>(
      kOutboxLimits, [this] { ui_post([this] { deliverer_->drain(); }); }, [] { return !on_ui_thread(); });
  create_web_context();
  create_main_window();

  if (guard_)
    guard_->listen([this](Handover launch) {
      if (automation_) {
        std::lock_guard lock(handovers_mutex_);
        handovers_.push_back(launch);
      }
      if (on_second_instance_) on_second_instance_(std::move(launch.args), std::move(launch.cwd));
    });
}

void AppShell::create_web_context() {
  const std::string app_data = xdg_dir("XDG_DATA_HOME", ".local/share") + "/" + storage::kAppDirName;
  const std::string app_cache = xdg_dir("XDG_CACHE_HOME", ".cache") + "/" + storage::kAppDirName;
  // The webview keeps its data inside the app's data directory, which also holds the host store and
  // the vault key: make it private before WebKit creates it with its own default mode. A failure is
  // left to the startup check, which reports it.
  for (const std::string& dir : {app_data, app_cache}) {
    try {
      storage::create_private_dirs(dir);
    } catch (const std::exception&) {
    }
  }
  const std::string data_dir = app_data + "/webview";
  const std::string cache_dir = app_cache + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                   "base-cache-directory", cache_dir.c_str(), nullptr);
  // The page has no business on the network: everything it loads comes from the app's scheme and
  // its policy allows no connections. WebKit still opens speculative connections on its own (a
  // preconnect when a link is pressed or a load is requested, before the navigation policy runs),
  // so every http(s) request of the webview goes to a proxy that is never there.
  WebKitNetworkProxySettings* no_network = webkit_network_proxy_settings_new(kUnreachableProxy, nullptr);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, no_network);
  webkit_network_proxy_settings_free(no_network);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  page_memory_ = std::make_unique<PageMemory>(web_context_, [this] { return outbox_->total_bytes(); });
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(web_context_, context_->value);
  g_signal_connect(web_context_, "download-started", G_CALLBACK(&on_download_started), nullptr);
  webkit_web_context_set_automation_allowed(web_context_, automation_);
  if (automation_) g_signal_connect(web_context_, "automation-started", G_CALLBACK(&on_automation_started), this);
}

void AppShell::create_main_window() {
  const WindowSettings& ws = context_->value.config.main_window;

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, automation_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);
  if (!has_render_node()) {
    // Software GL also makes WebGL slower than the terminal's DOM renderer, which takes over when
    // WebGL is missing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings", settings,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  deliverer_ = std::make_unique<Deliverer>(outbox_, [this](std::size_t bytes) { page_memory_->output_delivered(bytes); });
  install_bridge(content, view_, *deliverer_, [this](std::string cmd, core::Json args, commands::Responder respond) {
    on_call(std::move(cmd), std::move(args), std::move(respond));
  });
  g_object_unref(content);

  GdkRGBA background{ws.background.r / 255.0, ws.background.g / 255.0, ws.background.b / 255.0,
                     ws.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&on_context_menu), GINT_TO_POINTER(automation_ ? 1 : 0));
  g_signal_connect(view_, "permission-request", G_CALLBACK(&on_permission_request), nullptr);
  // Connected before the view's own handlers, which hand the events on to the page.
  g_signal_connect(view_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* event, gpointer keys) -> gboolean {
                     static_cast<KeysBeforePress*>(keys)->key(event->time);
                     return FALSE;
                   }),
                   &keys_before_press_);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer keys) -> gboolean {
                     if (event->type == GDK_BUTTON_PRESS) static_cast<KeysBeforePress*>(keys)->press(event->time);
                     return FALSE;
                   }),
                   &keys_before_press_);
  file_drop_ = std::make_unique<FileDropTarget>(
      view_, [this](const core::Json& payload) { outbox_->push_event(std::string(kFileDropEvent), payload); });

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  dialogs_->set_parent(window);
  gtk_window_set_title(window, std::string(ws.title).c_str());
  gtk_window_set_default_size(window, ws.width, ws.height);
  GdkGeometry geometry{};
  geometry.min_width = ws.min_width;
  geometry.min_height = ws.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, ws.resizable);
  gtk_window_set_decorated(window, ws.decorations);
  gtk_window_set_role(window, std::string(ws.label).c_str());

  GtkCssProvider* css = gtk_css_provider_new();
  char css_text[96];
  std::snprintf(css_text, sizeof css_text, "window { background-color: #%02x%02x%02x; }", ws.background.r,
                ws.background.g, ws.background.b);
  gtk_css_provider_load_from_data(css, css_text, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  // No orderly shutdown: closing the main window ends the loop, and the process exits from there.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);

  if (automation_) {
    // Tests never reach the real update server nor start an installer: under automation the check
    // goes to a closed loopback port, trusting nothing beyond the compiled-in roots, and an
    // installer's path is only written to the log. Only the test executable's hooks (trust_hooks.h)
    // can name another server.
    if (auto updates = dispatcher_->context().managed.updates) {
      updater::UpdateSource source = updates->source();
      source.manifest_url = "https://127.0.0.1:1/latest.json";
      source.launch = [](const std::filesystem::path& path) {
        std::fprintf(stderr, "tarnwick: under automation, not opening the installer %s\n", path.c_str());
      };
      updates->set_source(std::move(source));
    }
  }
  shell_commands_ = std::make_unique<ShellCommands>(ShellCommandHost{
      window, &dispatcher_->context().runtime, dialogs_.get(), [this](std::uint64_t id) { return outbox_->open_channel(id); },
      [this](const std::string& uri) { open_externally(uri.c_str()); },
      [this] {
        std::lock_guard lock(handovers_mutex_);
        core::Json list = core::Json::array();
        for (const auto& h : handovers_) list.push_back(core::parse_json(encode_handover(h)));
        return list;
      },
      [this](const std::string& uri_list) { file_drop_->deliver(uri_list, 0, 0); },
      [this](commands::Responder respond) {
        PageMemory::ask_trim_count(view_, [respond = std::move(respond)](std::optional<unsigned> count) {
          if (count) return respond(true, core::Json(*count));
          respond(false, core::Json("The page's memory extension did not answer"));
        });
      },
      &keys_before_press_});
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&on_window_state), shell_commands_.get());

  if (ws.visible_at_creation) gtk_widget_show(window_);
  std::string start = std::string(kAppOrigin) + "/" + std::string(ws.page);
  webkit_web_view_load_uri(view_, start.c_str());
}

void AppShell::run_event_loop() {
  if (setup_) g_idle_add_full(G_PRIORITY_HIGH, &run_setup, &setup_, nullptr);
  gtk_main();
  // Sessions, transfers and listeners end with the process; nothing is torn down under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

void AppShell::reveal_main_window_if_hidden() {
  ui_post([this] {
    if (!window_ || gtk_widget_get_visible(window_)) return;
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

std::shared_ptr<const transfer::FtpsTrust> AppShell::ftps_trust() { return webview::ftps_trust(); }

std::shared_ptr<bridge::ChannelSink> AppShell::open_channel(const std::string& window, std::uint64_t id) {
  if (window != "main" || !outbox_) return std::make_shared<ClosedSink>();
  return outbox_->open_channel(id);
}

void AppShell::emit_to(const std::string& window, const std::string& event, const core::Json& payload) {
  if (window != "main" || !outbox_) return;
  outbox_->push_event(event, payload);
}

void AppShell::show_main_window() {
  ui_post([this] {
    if (!window_) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
  });
}

void AppShell::on_call(std::string cmd, core::Json args, commands::Responder respond) {
  const std::string window(context_->value.config.main_window.label);
  // The page that calls is ready to take deliveries (its delivery hook loads before it can call).
  outbox_->page_ready();
  for (std::uint64_t id : channel_ids(args)) outbox_->expect_channel(id);
  if (is_shell_command(cmd)) {
    if (auto refusal = refuse_shell_command(cmd, window, automation_, test_commands_))
      return respond(false, core::Json(*refusal));
    const std::string_view name = std::string_view(cmd).substr(kShellCommandPrefix.size());
    const auto is_one_of = [name](std::span<const std::string_view> names) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
    try {
      if (is_one_of(trust_hook_commands())) {
        run_trust_hook(name, args, dispatcher_->context());
        respond(true, nullptr);
      } else if (is_one_of(automation_commands())) {
        run_automation_command(name, args, shell_commands_->host(), respond);
      } else {
        shell_commands_->run(name, args, std::move(respond));
      }
    } catch (const commands::CommandFailure& failure) {
      respond(false, failure.value);
    }
    return;
  }
  // A closed session's buffers are freed in the page; the web process then gets its heap trimmed.
  if (cmd == "close_session") page_memory_->session_closed();
  dispatcher_->dispatch(commands::CallInfo{std::move(cmd), std::move(args), window}, std::move(respond));
}

void AppShell::open_externally(const char* uri) {
  if (automation_) {
    // Tests must not start a browser; the refusal itself is what they check.
    std::fprintf(stderr, "tarnwick: under automation, not opening an outside address in the browser\n");
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), uri, GDK_CURRENT_TIME, &error)) {
    std::fprintf(stderr, "tarnwick: could not open the address in the browser: %s\n", error->message);
    g_error_free(error);
  }
}

gboolean AppShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
  auto* self = static_cast<AppShell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  NavigationRequest nav;
  nav.uri = uri ? uri : "";
  nav.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  nav.user_gesture = webkit_navigation_action_is_user_gesture(action);
  switch (navigation_verdict(nav)) {
    case NavigationVerdict::Allow:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenExternally:
      self->open_externally(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case NavigationVerdict::Refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

GtkWidget* AppShell::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // No second window, ever; outside links were handed to the browser by the policy above.
  return nullptr;
}

void AppShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document replaced the page: the old page's channels and deliveries are void.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<AppShell*>(data);
  self->outbox_->page_gone();
  self->deliverer_->reset();
}

void AppShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<AppShell*>(data);
  self->outbox_->page_gone();
  self->deliverer_->reset();
  std::fprintf(stderr, "tarnwick: the web process ended; reloading the interface\n");
  webkit_web_view_reload(view);
}

void AppShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarnwick");
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_automation_create_web_view), data);
}

WebKitWebView* AppShell::on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<AppShell*>(data);
  // The one window is the session's browsing context; there is no other to give.
  if (self->automation_view_taken_) return nullptr;
  self->automation_view_taken_ = true;
  return self->view_;
}

}  // namespace webview
