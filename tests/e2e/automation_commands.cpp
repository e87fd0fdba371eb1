// The shell commands the end-to-end suite drives the window with (see
// webview/automation_commands.h): the bridge's echo and streams, the waiting native file dialogs
// and their answers, a simulated drop, the second launches received, the GTK theme in use and the
// page's heap trims. The app never links this file.
#include <array>
#include <chrono>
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
#include "webview/automation_commands.h"

namespace webview {

namespace {

using core::Json;

constexpr std::array<std::string_view, 9> kAutomationCommands = {
    "automation|echo",
    "automation|stream",
    "automation|echo_bytes",
    "automation|handovers",
    "automation|file_dialogs",
    "automation|answer_file_dialog",
    "automation|drop_files",
    "automation|gtk_theme",
    "automation|page_trims",
};

// The bound a test stream keeps its channel's backlog under, as a terminal session does.
constexpr std::size_t kStreamBacklogBound = 8u << 20;

std::uint64_t count_arg(const Json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args.at(key).is_number_unsigned())
    invalid_shell_arg(command, key, "expected a non-negative integer");
  return args.at(key).get<std::uint64_t>();
}

std::uint64_t channel_arg(const Json& args, const char* command) {
  if (!args.contains("onEvent") || !args.at("onEvent").is_object() || !args.at("onEvent").contains("__channel") ||
      !args.at("onEvent").at("__channel").is_number_unsigned())
    invalid_shell_arg(command, "onEvent", "expected a channel");
  return args.at("onEvent").at("__channel").get<std::uint64_t>();
}

// {"paths": [...]} as a list of strings.
std::vector<std::string> paths_arg(const Json& args, std::string_view command) {
  const Json* paths = args.is_object() && args.contains("paths") ? &args.at("paths") : nullptr;
  if (!paths)
    invalid_shell_arg(command, "paths", "command " + std::string(command) + " missing required key paths");
  try {
    return core::read::strings(*paths);
  } catch (const core::ReadError& e) {
    invalid_shell_arg(command, "paths", e.what());
  }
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

// {"count": n, "bytes": size, "form": "numbers"?, "onEvent": channel}: n records on the channel,
// as fast as its backlog bound lets them go; the reply comes when the last one is queued.
void stream(const Json& args, const ShellCommandHost& host, commands::Responder& respond) {
  const std::uint64_t count = count_arg(args, "stream", "count");
  const std::uint64_t size = args.contains("bytes") ? count_arg(args, "stream", "bytes") : 0;
  if (size > 1u << 19) invalid_shell_arg("stream", "bytes", "at most 524288 bytes per record");
  const bool numbers = args.value("form", std::string()) == "numbers";
  bridge::Channel channel(host.open_channel(channel_arg(args, "stream")));
  asio::co_spawn(host.runtime->executor(), run_stream(std::move(channel), count, size, numbers, std::move(respond)),
                 asio::detached);
}

}  // namespace

std::span<const std::string_view> automation_commands() { return kAutomationCommands; }

void run_automation_command(std::string_view name, const Json& args, const ShellCommandHost& host,
                            commands::Responder& respond) {
  if (name == "automation|echo") {
    const bool ok = !(args.is_object() && args.value("mode", std::string()) == "err");
    return respond(ok, args.is_object() && args.contains("value") ? args.at("value") : Json());
  }
  if (name == "automation|stream") return stream(args, host, respond);
  if (name == "automation|echo_bytes") {
    // {"payloads": [bytes, ...], "onEvent": channel}: each payload comes back, in order, as a
    // "data" record on the channel, so a test sees both directions of the bridge's byte form.
    // The reply lists the sizes the backend read.
    if (!args.is_object() || !args.contains("payloads") || !args.at("payloads").is_array())
      invalid_shell_arg("echo_bytes", "payloads", "expected a list of byte payloads");
    std::vector<std::vector<std::uint8_t>> payloads;
    try {
      for (const auto& p : args.at("payloads")) payloads.push_back(core::read::bytes(p));
    } catch (const core::ReadError& e) {
      invalid_shell_arg("echo_bytes", "payloads", e.what());
    }
    bridge::Channel channel(host.open_channel(channel_arg(args, "echo_bytes")));
    Json sizes = Json::array();
    for (auto& bytes : payloads) {
      sizes.push_back(bytes.size());
      if (!channel.send(models::data_record(bridge::byte_value(std::move(bytes)))))
        throw commands::CommandFailure(Json("The channel is closed"));
    }
    return respond(true, std::move(sizes));
  }
  if (name == "automation|file_dialogs") return respond(true, host.dialogs->pending_json());
  if (name == "automation|answer_file_dialog") {
    // {"paths": [...]} picks them; {"paths": null} cancels.
    bridge::FileDialogResult result;
    if (!(args.is_object() && args.contains("paths") && args.at("paths").is_null()))
      result = paths_arg(args, "answer_file_dialog");
    if (!host.dialogs->answer_oldest(std::move(result)))
      throw commands::CommandFailure(Json("No file dialog is waiting for an answer"));
    return respond(true, nullptr);
  }
  if (name == "automation|drop_files") {
    // {"paths": [...]}: the paths go through the same text/uri-list a desktop drop carries.
    std::string uri_list;
    for (const auto& path : paths_arg(args, "drop_files")) uri_list += core::file_uri(path) + "\r\n";
    if (host.simulate_drop) host.simulate_drop(uri_list);
    return respond(true, nullptr);
  }
  if (name == "automation|handovers") return respond(true, host.handovers ? host.handovers() : Json::array());
  if (name == "automation|gtk_theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(GTK_WIDGET(host.window)), "gtk-application-prefer-dark-theme", &dark,
                 nullptr);
    return respond(true, Json{{"preferDark", static_cast<bool>(dark)}});
  }
  if (name == "automation|page_trims") {
    if (!host.page_trims) throw commands::CommandFailure(Json("The page's memory extension did not answer"));
    return host.page_trims(std::move(respond));
  }
  throw commands::CommandFailure(Json("The shell command `" + core::shortened(name) + "` is not allowed"));
}

}  // namespace webview
