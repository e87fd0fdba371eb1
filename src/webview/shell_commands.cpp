#include "webview/shell_commands.h"

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/text.h"
#include "core/uri_list.h"
#include "models/sessions.h"
#include "webview/navigation_rules.h"

namespace webview {

namespace {

using core::Json;

// The shell's argument errors read like the command layer's.
[[noreturn]] void invalid_arg(std::string_view command, std::string_view key, const std::string& reason) {
  throw commands::CommandFailure(Json("invalid args `" + std::string(key) + "` for command `" +
                                      std::string(command) + "`: " + reason));
}

bool bool_arg(const Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key))
    invalid_arg(command, key, "command " + std::string(command) + " missing required key " + key);
  const Json& v = args.at(key);
  if (!v.is_boolean()) invalid_arg(command, key, "invalid type: " + core::read::unexpected(v) + ", expected a boolean");
  return v.get<bool>();
}

std::uint64_t count_arg(const Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_number_unsigned())
    invalid_arg(command, key, "expected a non-negative integer");
  return args.at(key).get<std::uint64_t>();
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

// The bytes terminal output would carry: a pool of random bytes the records are cut from.
const std::vector<std::uint8_t>& random_pool() {
  static const std::vector<std::uint8_t> pool = [] {
    std::vector<std::uint8_t> bytes(1u << 20);
    std::mt19937 gen(12345);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
    return bytes;
  }();
  return pool;
}

// `numbers`: the payload as an array with a node per byte, the record form, as the bridge carried
// terminal output before it had a compact form; kept so a benchmark can set the two side by side.
Json stream_record(std::uint64_t n, std::size_t size, bool numbers) {
  if (size == 0) return Json{{"n", n}};
  const auto& pool = random_pool();
  std::size_t offset = (n * 7919) % (pool.size() - size);
  auto first = pool.begin() + static_cast<std::ptrdiff_t>(offset);
  std::vector<std::uint8_t> bytes(first, first + static_cast<std::ptrdiff_t>(size));
  if (numbers) return Json{{"type", "data"}, {"data", models::bytes_json(bytes)}};
  return Json{{"type", "data"}, {"data", bridge::byte_value(std::move(bytes))}};
}

std::uint64_t channel_arg(const Json& args, const char* command) {
  if (!args.contains("onEvent") || !args.at("onEvent").is_object() || !args.at("onEvent").contains("__channel") ||
      !args.at("onEvent").at("__channel").is_number_unsigned())
    invalid_arg(command, "onEvent", "expected a channel");
  return args.at("onEvent").at("__channel").get<std::uint64_t>();
}

asio::awaitable<void> run_stream(bridge::Channel channel, std::uint64_t count, std::size_t size, bool numbers,
                                 commands::Responder respond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t sent = 0;
  // Time spent making and queueing records, without the waits for the page: the producer's share
  // of a transfer, which the benchmark reports.
  std::chrono::steady_clock::duration busy{};
  for (; sent < count; ++sent) {
    while (channel.backlog_bytes() > kStreamBacklogBound) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto start = std::chrono::steady_clock::now();
    bool queued = channel.send(stream_record(sent, size, numbers));
    busy += std::chrono::steady_clock::now() - start;
    if (!queued) break;
  }
  if (sent == count)
    respond(true, Json{{"sent", sent},
                       {"producerMs", std::chrono::duration_cast<std::chrono::milliseconds>(busy).count()}});
  else
    respond(false, Json("The channel closed after " + std::to_string(sent) + " records"));
}

}  // namespace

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
      if (!theme) invalid_arg("set_theme", "theme", "command set_theme missing required key theme");
      if (!theme->is_string() || (*theme != "dark" && *theme != "light"))
        invalid_arg("set_theme", "theme", "expected \"dark\" or \"light\"");
      g_object_set(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-application-prefer-dark-theme",
                   static_cast<gboolean>(*theme == "dark"), nullptr);
    } else if (name == "automation|gtk_theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return respond(true, Json{{"preferDark", static_cast<bool>(dark)}});
    } else if (name == "window|key_before_press") {
      // Milliseconds from the last key handed to the view before the latest button press to that
      // press, or null.
      auto gap = host_.keys_before_press ? host_.keys_before_press->key_before_press() : std::nullopt;
      return respond(true, gap ? Json(*gap) : Json());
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
      if (!url) invalid_arg("open_url", "url", "command open_url missing required key url");
      if (!url->is_string())
        invalid_arg("open_url", "url", "invalid type: " + core::read::unexpected(*url) + ", expected a string");
      if (!is_web_uri(url->get_ref<const std::string&>()))
        throw commands::CommandFailure(Json("Only http and https addresses can be opened"));
      if (host_.open_externally) host_.open_externally(url->get<std::string>());
    } else if (name == "automation|echo") {
      const bool ok = !(args.is_object() && args.value("mode", std::string()) == "err");
      return respond(ok, args.is_object() && args.contains("value") ? args.at("value") : Json());
    } else if (name == "automation|stream") {
      return stream(args, respond);
    } else if (name == "automation|echo_bytes") {
      // {"payloads": [bytes, ...], "onEvent": channel}: each payload comes back, in order, as a
      // "data" record on the channel, so a test sees both directions of the bridge's byte form.
      // The reply lists the sizes the backend read.
      if (!args.is_object() || !args.contains("payloads") || !args.at("payloads").is_array())
        invalid_arg("echo_bytes", "payloads", "expected a list of byte payloads");
      std::vector<std::vector<std::uint8_t>> payloads;
      try {
        for (const auto& p : args.at("payloads")) payloads.push_back(core::read::bytes(p));
      } catch (const core::ReadError& e) {
        invalid_arg("echo_bytes", "payloads", e.what());
      }
      bridge::Channel channel(host_.open_channel(channel_arg(args, "echo_bytes")));
      Json sizes = Json::array();
      for (auto& bytes : payloads) {
        sizes.push_back(bytes.size());
        if (!channel.send(models::data_record(bridge::byte_value(std::move(bytes)))))
          throw commands::CommandFailure(Json("The channel is closed"));
      }
      return respond(true, std::move(sizes));
    } else if (name == "automation|file_dialogs") {
      return respond(true, host_.dialogs->pending_json());
    } else if (name == "automation|answer_file_dialog") {
      // {"paths": [...]} picks them; {"paths": null} cancels.
      const Json* paths = args.is_object() && args.contains("paths") ? &args.at("paths") : nullptr;
      if (!paths) invalid_arg("answer_file_dialog", "paths", "command answer_file_dialog missing required key paths");
      bridge::FileDialogResult result;
      if (!paths->is_null()) {
        try {
          result = core::read::strings(*paths);
        } catch (const core::ReadError& e) {
          invalid_arg("answer_file_dialog", "paths", e.what());
        }
      }
      if (!host_.dialogs->answer_oldest(std::move(result)))
        throw commands::CommandFailure(Json("No file dialog is waiting for an answer"));
    } else if (name == "automation|drop_files") {
      // {"paths": [...]}: the paths go through the same text/uri-list a desktop drop carries.
      const Json* paths = args.is_object() && args.contains("paths") ? &args.at("paths") : nullptr;
      if (!paths) invalid_arg("drop_files", "paths", "command drop_files missing required key paths");
      std::vector<std::string> list;
      try {
        list = core::read::strings(*paths);
      } catch (const core::ReadError& e) {
        invalid_arg("drop_files", "paths", e.what());
      }
      std::string uri_list;
      for (const auto& path : list) uri_list += core::file_uri(path) + "\r\n";
      if (host_.simulate_drop) host_.simulate_drop(uri_list);
    } else if (name == "automation|handovers") {
      return respond(true, host_.handovers ? host_.handovers() : Json::array());
    } else if (name == "automation|page_trims") {
      if (!host_.page_trims) throw commands::CommandFailure(Json("The page's memory extension did not answer"));
      return host_.page_trims(std::move(respond));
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
    invalid_arg("open", "options", "invalid type: " + core::read::unexpected(options) + ", expected a map");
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

void ShellCommands::stream(const Json& args, commands::Responder& respond) {
  const std::uint64_t count = count_arg(args, "stream", "count");
  const std::uint64_t size = args.contains("bytes") ? count_arg(args, "stream", "bytes") : 0;
  if (size > 1u << 19) invalid_arg("stream", "bytes", "at most 524288 bytes per record");
  const bool numbers = args.value("form", std::string()) == "numbers";
  bridge::Channel channel(host_.open_channel(channel_arg(args, "stream")));
  asio::co_spawn(host_.runtime->executor(), run_stream(std::move(channel), count, size, numbers, std::move(respond)),
                 asio::detached);
}

}  // namespace webview
