#pragma once
// Typed keys reach the page in the order they were typed, also through an input method that answers
// through its daemon.
//
// With IBus the window's input method hands each key to its daemon. A key the daemon composes (the
// letter after a dead key) comes back as a commit, delivered by the main loop once the daemon's
// answer is in. A key it leaves alone goes back into the window's event queue, behind the keys
// typed meanwhile; on a busy machine the commits of later keys overtook it (é ü x à ô ñ typed,
// é ü à ô x ñ sent). So the input method is asked to answer each key before the window takes the
// next (its synchronous mode), and every key event waits until what the input method queued on the
// main loop for the key before it (its commit, its composition) has run: the commits of a key and
// the next key reach the web engine, whose own queue keeps their order, one after the other.
#include <deque>
#include <functional>
#include <utility>

namespace webview {

// The IBus switch that makes its input module wait for the daemon's answer to each key, read once
// when the module loads.
inline constexpr const char* kInputMethodSyncVariable = "IBUS_ENABLE_SYNC_MODE";
inline constexpr const char* kInputMethodSyncValue = "1";

// Sets the switch for this process, whatever the environment said, as the app's own (see
// core::own_environment_variable): a shell and what the user runs in it never see it. Call it
// before any thread starts: it changes the environment.
void prefer_synchronous_input_method();

// The display's key and button events in the order they came. A key is handed on at once when
// nothing waits; after it, every event waits until `after_pending` has let the main loop run what
// was queued on it so far (`settled`), so a button press typed after a key stays after it too.
template <typename Event>
class InputOrder {
 public:
  InputOrder(std::function<void(Event)> hand_on, std::function<void()> after_pending)
      : hand_on_(std::move(hand_on)), after_pending_(std::move(after_pending)) {}

  // An event from the display; `key` says whether it is a key event, which the input method may
  // answer on the main loop later.
  void arrived(Event event, bool key) {
    if (settling_ || !held_.empty()) {
      held_.push_back({std::move(event), key});
      return;
    }
    pass(std::move(event), key);
  }

  // The main loop ran what was queued on it before the last key was handed on.
  void settled() {
    settling_ = false;
    while (!settling_ && !held_.empty()) {
      Held next = std::move(held_.front());
      held_.pop_front();
      pass(std::move(next.event), next.key);
    }
  }

  bool holding() const { return settling_ || !held_.empty(); }

 private:
  struct Held {
    Event event;
    bool key;
  };

  void pass(Event event, bool key) {
    hand_on_(std::move(event));
    if (!key) return;
    settling_ = true;
    after_pending_();
  }

  std::function<void(Event)> hand_on_;
  std::function<void()> after_pending_;
  std::deque<Held> held_;
  bool settling_ = false;
};

}  // namespace webview
