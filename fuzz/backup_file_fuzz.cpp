// Backup files come from wherever the user picked them: opening one must fail with a message, never
// crash, for any bytes. The passphrase is fixed; the envelope's iteration count is clamped by the
// reader itself (at most a million rounds), so inputs that get that far are slow but bounded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "storage/vault_tools/backup_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    vault_tools::open_backup(text, "fuzz passphrase");
  } catch (const core::Error&) {
  }
  try {
    vault_tools::decode_hex(text);
  } catch (const core::Error&) {
  }
  return 0;
}
