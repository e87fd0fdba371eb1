// A workspace document reaches the backend as text the page sends; checking it and naming its file
// must fail with a message, never crash, for any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "user_files/workspace_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    workspace_files::check_workspace_document(text);
  } catch (const core::Error&) {
  }
  (void)workspace_files::default_file_name(text);
  return 0;
}
