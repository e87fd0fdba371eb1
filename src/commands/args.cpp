/*
 * Implements the Args accessors. State accessors throw a CommandFailure naming the field while the
 * registry slot is still empty. Argument accessors find the key in the call's argument object and
 * decode it through core::read, turning a missing key or a ReadError into the invalid-args
 * message. Optional accessors treat an absent key and a JSON null alike.
 */
#include "commands/args.h"

#include "core/error.h"

namespace commands {

using core::Json;
namespace read = core::read;

static constexpr const char* kChannelKey = "__channel";

[[noreturn]] static void not_managed(const std::string& command, const char* field) {
  throw CommandFailure(Json(std::string("state not managed for field `") + field + "` on command `" + command +
                            "`; the application has not finished starting"));
}

// AppState exists only after the startup check registers it, so a command that arrives earlier
// fails here instead of getting null.
std::shared_ptr<commands::AppState> Args::state() {
  auto s = context_.managed.app_state();
  if (!s) not_managed(call_.command, "state");
  return s;
}

std::shared_ptr<session_tools::SessionToolsState> Args::tools() {
  if (!context_.managed.tools) not_managed(call_.command, "tools");
  return context_.managed.tools;
}

std::shared_ptr<desktop_launch::DesktopLaunchQueue> Args::queue() {
  if (!context_.managed.queue) not_managed(call_.command, "queue");
  return context_.managed.queue;
}

std::shared_ptr<profile_import::ProfileImportState> Args::preview_state() {
  if (!context_.managed.preview_state) not_managed(call_.command, "previewState");
  return context_.managed.preview_state;
}

// When the argument value is not an object, such as null or an array, every key counts as absent,
// so required accessors report it missing.
const Json* Args::find(const char* key) const {
  if (!call_.args.is_object()) return nullptr;
  auto it = call_.args.find(key);
  return it == call_.args.end() ? nullptr : &*it;
}

void Args::fail(const char* key, const std::string& reason) const {
  throw CommandFailure(Json("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason));
}

std::string Args::text(const char* key) { return decode(key, read::string); }

std::optional<std::string> Args::opt_text(const char* key) {
  const Json* v = find(key);
  // Only null counts as absent; any other value, even a number, goes to the string reader and
  // fails the call.
  if (!v || v->is_null()) return std::nullopt;
  return decode(key, read::string);
}

std::uint32_t Args::u32(const char* key) { return decode(key, read::u32); }
std::uint16_t Args::u16(const char* key) { return decode(key, read::u16); }
bool Args::boolean(const char* key) { return decode(key, read::boolean); }
std::vector<std::uint8_t> Args::bytes(const char* key) { return decode(key, read::bytes); }
std::vector<std::string> Args::texts(const char* key) { return decode(key, read::strings); }

std::optional<std::vector<std::string>> Args::opt_texts(const char* key) {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::nullopt;
  return decode(key, read::strings);
}

bridge::Channel Args::channel(const char* key) {
  // The argument must look like {"__channel": 7}; the id is read as u64 and the sink is opened for
  // the calling window.
  std::uint64_t id = decode(key, [](const Json& v) {
    if (!v.is_object() || !v.contains(kChannelKey)) read::invalid_type(v, "a channel");
    return read::u64(v.at(kChannelKey));
  });
  auto sink = context_.shell.open_channel(call_.window, id);
  return bridge::Channel(std::move(sink));
}

// Unlike the accessors, a malformed id throws core::Error rather than CommandFailure.
std::optional<core::Uuid> parse_attempt_id(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto id = core::parse_uuid(*text);
  if (!id) throw core::Error("Invalid connection attempt ID");
  return id;
}

}  // namespace commands
