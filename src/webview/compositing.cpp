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

namespace {

// Whether the environment holds `name` already. Holding the app's own `value`, set by the app that
// started this very process again, it is still the app's, not the user's.
bool already_set(const char* name, const char* value) {
  const char* current = std::getenv(name);
  if (current && std::string_view(current) == value) core::mark_own_environment_variable(name);
  return current != nullptr;
}

// Sets `name` for this process and those it starts, as the app's own: meant for WebKit, a shell
// and what the user runs in it never see it. Returns whether it did.
bool set_own(const char* name, const char* value) {
  if (::setenv(name, value, 0) != 0) return false;
  core::mark_own_environment_variable(name);
  return true;
}

}  // namespace

bool prefer_system_allocator(bool gpu) {
  if (already_set(kSystemAllocatorVariable, kSystemAllocatorValue) || gpu) return false;
  return set_own(kSystemAllocatorVariable, kSystemAllocatorValue);
}

void prefer_one_gc_marker() {
  if (!already_set(kGcMarkersVariable, kGcMarkersValue)) set_own(kGcMarkersVariable, kGcMarkersValue);
}

}  // namespace webview
