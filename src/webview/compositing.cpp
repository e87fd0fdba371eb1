#include "webview/compositing.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>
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
  if (const char* value = std::getenv(kSystemAllocatorVariable)) {
    // Set by the app that started this very process again: still the app's, not the user's.
    if (std::string_view(value) == kSystemAllocatorValue) core::mark_own_environment_variable(kSystemAllocatorVariable);
    return false;
  }
  if (gpu || ::setenv(kSystemAllocatorVariable, kSystemAllocatorValue, 0) != 0) return false;
  // Meant for WebKit: a shell, and what the user runs in it, never sees it.
  core::mark_own_environment_variable(kSystemAllocatorVariable);
  return true;
}

void prefer_one_gc_marker() {
  if (const char* value = std::getenv(kGcMarkersVariable)) {
    // The app's own value, set before this process was started again.
    if (std::string_view(value) == kGcMarkersValue) core::mark_own_environment_variable(kGcMarkersVariable);
    return;
  }
  if (::setenv(kGcMarkersVariable, kGcMarkersValue, 0) == 0) core::mark_own_environment_variable(kGcMarkersVariable);
}

}  // namespace webview
