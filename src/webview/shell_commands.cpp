#include "webview/shell_commands.h"

#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "webview/navigation_rules.h"

namespace webview {

namespace {

using core::Json;

bool bool_arg(const Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key))
    invalid_shell_arg(command, key, "command " + std::string(command) + " missing required key " + key);
  const Json& v = args.at(key);
  if (!v.is_boolean()) invalid_shell_arg(command, key, "invalid type: " + core::read::unexpected(v) + ", expected a boolean");
  return v.get<bool>();
}

std::optional<std::string> text_option(const Json& options, const char* key) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find(key);
  if (it == options.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_option(const Json& options, const char* key) {
  if (!options.is_object()) return false;
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void invalid_shell_arg(std::string_view command, std::string_view key, const std::string& reason) {
  throw commands::CommandFailure(Json("invalid args `" + std::string(key) + "` for command `" +
                                      std::string(command) + "`: " + reason));
}

ShellCommands::ShellCommands(ShellCommandHost host) : host_(std::move(host)) {}

void ShellCommands::run(std::string_view name, const Json& args, commands::Responder respond) {
  GtkWindow* window = host_.window;
  try {
    if (name == "window|show") {
      gtk_widget_show(GTK_WIDGET(window));
    } else if (name == "window|set_focus") {
      gtk_window_present(window);
    } else if (name == "window|close") {
      respond(true, nullptr);
      // A window that was never shown ignores a close request; the page's close means the app's.
      if (gtk_widget_get_realized(GTK_WIDGET(window)))
        gtk_window_close(window);
      else
        gtk_widget_destroy(GTK_WIDGET(window));
      return;
    } else if (name == "window|minimize") {
      gtk_window_iconify(window);
    } else if (name == "window|toggle_maximize") {
      if (gtk_window_is_maximized(window))
        gtk_window_unmaximize(window);
      else
        gtk_window_maximize(window);
    } else if (name == "window|start_dragging") {
      if (!gtk_widget_get_visible(GTK_WIDGET(window))) throw commands::CommandFailure(Json("The window is not visible"));
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) throw commands::CommandFailure(Json("No pointer to drag the window with"));
      // A move begun once the button is up has no release to end it: without a window manager the
      // window would follow the pointer until the next click.
      GdkModifierType buttons{};
      gdk_device_get_state(pointer, gtk_widget_get_window(GTK_WIDGET(window)), nullptr, &buttons);
      if (!(buttons & GDK_BUTTON1_MASK)) throw commands::CommandFailure(Json("The pointer button is not held"));
      gint x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    } else if (name == "window|is_fullscreen") {
      return respond(true, Json(fullscreen_));
    } else if (name == "window|set_fullscreen") {
      if (bool_arg(args, "set_fullscreen", "value"))
        gtk_window_fullscreen(window);
      else
        gtk_window_unfullscreen(window);
    } else if (name == "window|set_theme") {
      // {"theme": "dark" | "light"}: GTK's own widgets (a page's dropdowns, the file choosers)
      // are drawn in the theme's matching variant.
      const Json* theme = args.is_object() && args.contains("theme") ? &args.at("theme") : nullptr;
      if (!theme) invalid_shell_arg("set_theme", "theme", "command set_theme missing required key theme");
      if (!theme->is_string() || (*theme != "dark" && *theme != "light"))
        invalid_shell_arg("set_theme", "theme", "expected \"dark\" or \"light\"");
      g_object_set(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-application-prefer-dark-theme",
                   static_cast<gboolean>(*theme == "dark"), nullptr);
    } else if (name == "window|key_before_press") {
      // Milliseconds from the last key handed to the view before the latest button press to that
      // press, or null.
      auto gap = host_.keys_before_press ? host_.keys_before_press->key_before_press() : std::nullopt;
      return respond(true, gap ? Json(*gap) : Json());
    } else if (name == "clipboard|write_text") {
      // {"text": …}: the desktop's clipboard takes the text. The engine lets a page write the
      // clipboard only while it handles the user's own gesture, and a click the page holds for the
      // keys typed before it reaches its button again without one; written here, a copy is a copy
      // however the click got there.
      const Json* text = args.is_object() && args.contains("text") ? &args.at("text") : nullptr;
      if (!text) invalid_shell_arg("write_text", "text", "command write_text missing required key text");
      if (!text->is_string())
        invalid_shell_arg("write_text", "text", "invalid type: " + core::read::unexpected(*text) + ", expected a string");
      const auto& value = text->get_ref<const std::string&>();
      if (value.size() > static_cast<std::size_t>(G_MAXINT))
        throw commands::CommandFailure(Json("The text is too large to copy"));
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
      gtk_clipboard_set_text(gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD), value.data(),
                             static_cast<gint>(value.size()));
    } else if (name == "window|is_maximized") {
      return respond(true, Json(static_cast<bool>(gtk_window_is_maximized(window))));
    } else if (name == "dialog|open") {
      return open_dialog(args, respond);
    } else if (name == "event|listen") {
      // Every event addressed to the window is delivered; the page keeps its own subscriptions.
      return respond(true, Json(next_listener_++));
    } else if (name == "event|unlisten") {
    } else if (name == "opener|open_url") {
      // Only web addresses; anything else (file:, javascript:, a custom scheme) is refused here.
      const Json* url = args.is_object() && args.contains("url") ? &args.at("url") : nullptr;
      if (!url) invalid_shell_arg("open_url", "url", "command open_url missing required key url");
      if (!url->is_string())
        invalid_shell_arg("open_url", "url", "invalid type: " + core::read::unexpected(*url) + ", expected a string");
      if (!is_web_uri(url->get_ref<const std::string&>()))
        throw commands::CommandFailure(Json("Only http and https addresses can be opened"));
      if (host_.open_externally) host_.open_externally(url->get<std::string>());
    } else {
      throw commands::CommandFailure(Json("The shell command `" + core::shortened(name) + "` is not allowed"));
    }
    respond(true, nullptr);
  } catch (const commands::CommandFailure& failure) {
    respond(false, failure.value);
  }
}

void ShellCommands::open_dialog(const Json& args, commands::Responder& respond) {
  Json options = args.is_object() && args.contains("options") ? args.at("options") : Json();
  if (!options.is_null() && !options.is_object())
    invalid_shell_arg("open", "options", "invalid type: " + core::read::unexpected(options) + ", expected a map");
  const bool directory = bool_option(options, "directory");
  const bool multiple = bool_option(options, "multiple");
  bridge::FileDialogRequest request;
  request.kind = directory ? bridge::FileDialogKind::Folder
                           : (multiple ? bridge::FileDialogKind::OpenMultiple : bridge::FileDialogKind::Open);
  request.title = text_option(options, "title").value_or(directory ? "Open Folder" : "Open File");
  if (auto path = text_option(options, "defaultPath"); path && !path->empty()) {
    if (directory || g_file_test(path->c_str(), G_FILE_TEST_IS_DIR))
      request.start_folder = *path;
    else
      request.start_folder = std::filesystem::path(*path).parent_path().string();
  }
  if (options.is_object() && options.contains("filters") && options.at("filters").is_array()) {
    for (const auto& f : options.at("filters")) {
      if (!f.is_object()) continue;
      bridge::FileDialogFilter filter{text_option(f, "name").value_or(""), {}};
      if (f.contains("extensions") && f.at("extensions").is_array())
        for (const auto& ext : f.at("extensions"))
          if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      request.filters.push_back(std::move(filter));
    }
  }
  // The page's form of the answer: null when cancelled, one path (or a list when several may be
  // picked).
  host_.dialogs->show(request, [multiple, respond = std::move(respond)](bridge::FileDialogResult picked) {
    Json result;
    if (picked) {
      if (multiple) {
        result = Json::array();
        for (auto& p : *picked) result.push_back(std::move(p));
      } else if (!picked->empty()) {
        result = std::move(picked->front());
      }
    }
    respond(true, std::move(result));
  });
}

}  // namespace webview
