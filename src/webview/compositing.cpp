#include "webview/compositing.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/env.h"

namespace webview {

bool has_render_node(const std::string& dri_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dri_dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

bool prefer_system_allocator(bool gpu) {
  if (gpu || std::getenv(kSystemAllocatorVariable) != nullptr) return false;
  if (::setenv(kSystemAllocatorVariable, "1", 0) != 0) return false;
  // Meant for WebKit's processes: a shell, and what the user runs in it, never sees it.
  core::mark_own_environment_variable(kSystemAllocatorVariable);
  return true;
}

}  // namespace webview
