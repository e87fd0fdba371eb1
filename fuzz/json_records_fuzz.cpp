// Every record reader of the bridge and the stored documents, on any JSON text. A reader may
// refuse with core::ReadError (or core::Error); any other exception escapes and is a finding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/ssh_preferences.h"

namespace {

using Reader = void (*)(const core::Json&);
const Reader kReaders[] = {
    [](const core::Json& v) { models::read_folder_entry(v); },
    [](const core::Json& v) { models::read_save_host_payload(v); },
    [](const core::Json& v) { models::read_quick_connect_config(v); },
    [](const core::Json& v) { models::read_remote_text_encoding(v); },
    [](const core::Json& v) { models::read_platform_asset(v); },
    [](const core::Json& v) { models::read_update_manifest(v); },
    [](const core::Json& v) { models::read_ai_chat_messages(v); },
    [](const core::Json& v) { models::read_ssh_preferences(v); },
    [](const core::Json& v) { core::read::bytes(v); },
    [](const core::Json& v) { core::read::strings(v); },
    [](const core::Json& v) { core::read::u16(v); },
    [](const core::Json& v) { core::read::u32(v); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Reader reader = kReaders[data[0] % std::size(kReaders)];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    core::Json value = core::parse_json(text);
    reader(value);
    core::dump_json(value);
  } catch (const core::ReadError&) {
  } catch (const core::Error&) {
  }
  return 0;
}
