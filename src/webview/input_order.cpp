#include "webview/input_order.h"

#include <cstdlib>

#include "core/env.h"

namespace webview {

void prefer_synchronous_input_method() {
  // Also when the user's environment chose another mode: in the others a key the input method
  // leaves alone can come after later keys' commits. Marked as the app's own either way (a value
  // equal to ours may be the app's, set before it started itself again).
  if (::setenv(kInputMethodSyncVariable, kInputMethodSyncValue, 1) != 0) return;
  core::mark_own_environment_variable(kInputMethodSyncVariable);
}

}  // namespace webview
