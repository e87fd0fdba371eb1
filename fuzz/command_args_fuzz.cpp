// The dispatcher's argument decoding for every command: the first byte picks the command, the
// rest is the argument object as the page sends it. Handlers decode and hand back their body,
// which is not run. Refusals are CommandFailure, core::Error or core::ReadError; anything else
// escaping a decoder is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <variant>

#include "commands/dispatcher.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/hosts.h"

namespace {

constexpr std::size_t kMaxErrorBytes = 4096;

class NullSink final : public bridge::ChannelSink {
 public:
  bool send(core::Json) override { return true; }
};

class NullShell final : public bridge::Shell {
 public:
  std::shared_ptr<bridge::ChannelSink> open_channel(const std::string&, std::uint64_t) override {
    return std::make_shared<NullSink>();
  }
  void emit_to(const std::string&, const std::string&, const core::Json&) override {}
  void show_main_window() override {}
};

// Removed at exit; the world itself is never destroyed.
std::filesystem::path data_dir;

struct World {
  core::Runtime runtime{1, 1};
  commands::ManagedState managed;
  NullShell shell;
  commands::Context context{runtime, managed, shell};
  World() {
    // A whole state around a store in a directory of its own: every decoder runs; no body does.
    char dir[] = "/tmp/tarnwick-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    data_dir = dir;
    managed.register_app_state(commands::make_app_state(storage::HostStore::open(data_dir / "data")));
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(data_dir, ec);
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();  // leaked: its threads outlive the fuzzer's exit
  if (size == 0) return 0;
  const auto& table = commands::command_table();
  const commands::Command& command = table[data[0] % table.size()];
  commands::CallInfo call;
  call.command = std::string(command.name);
  call.window = (data[0] & 0x80) ? "main" : "secondary";
  // The JSON text itself is the reader target's subject; here text that does not parse is skipped
  // without the cost of an exception.
  const char* text = reinterpret_cast<const char*>(data + 1);
  call.args = core::Json::parse(text, text + size - 1, nullptr, /*allow_exceptions=*/false);
  if (call.args.is_discarded()) return 0;
  commands::Args args(call, world->context);
  try {
    if (auto* sync = std::get_if<commands::SyncHandler>(&command.handler))
      (*sync)(args);
    else
      std::get<commands::AsyncHandler>(command.handler)(args);
  } catch (const commands::CommandFailure& f) {
    // An argument error quotes only a bounded part of the value, however large the value.
    if (f.value.is_string() && f.value.get_ref<const std::string&>().size() > kMaxErrorBytes) __builtin_trap();
  } catch (const core::Error&) {
  } catch (const core::ReadError&) {
  }
  return 0;
}
