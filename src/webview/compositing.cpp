#include "webview/compositing.h"

#include <filesystem>
#include <system_error>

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

}  // namespace webview
