#pragma once
// Keys typed just before a click. The web engine hands the page one key event at a time, each only
// once the page has finished with the one before, while a mouse press goes its own way: on a busy
// machine a click reaches the page, and its button's action runs, before keys typed ahead of it
// (a form saved without its last keys). The view's key and button presses pass here before the
// engine takes them; for the latest button press this tells how long before it the last key was
// handed to the view, so the page can wait for that key before it acts on the click.
#include <cstdint>
#include <optional>

namespace webview {

class KeysBeforePress {
 public:
  // A key press handed to the view, at its X server time in milliseconds (0: a synthesised event
  // with no time of its own, which tells nothing about the order).
  void key(std::uint32_t time);
  // A button press handed to the view, at its X server time.
  void press(std::uint32_t time);
  // Milliseconds from the last key handed to the view before the latest button press to that
  // press; none when no key came before it (or the press had no time).
  std::optional<std::uint32_t> key_before_press() const { return key_before_press_; }

 private:
  std::optional<std::uint32_t> last_key_;
  std::optional<std::uint32_t> key_before_press_;
};

}  // namespace webview
