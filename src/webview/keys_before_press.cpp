#include "webview/keys_before_press.h"

namespace webview {

void KeysBeforePress::key(std::uint32_t time) {
  if (time != 0) last_key_ = time;
}

void KeysBeforePress::press(std::uint32_t time) {
  key_before_press_.reset();
  if (time == 0 || !last_key_) return;
  // X server times wrap after 49 days; the difference in unsigned arithmetic survives the wrap. A
  // key stamped after the press (a difference past half the range) did not come before it.
  const std::uint32_t gap = time - *last_key_;
  if (gap < (1u << 31)) key_before_press_ = gap;
}

}  // namespace webview
