#pragma once
// Drives the real dispatcher without a window: a fake shell that records channel messages and
// events, and a blocking call helper.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "core/runtime.h"

namespace testing_support {

struct Reply {
  bool ok = false;
  core::Json value;
};

struct RecordedEvent {
  std::string window;
  std::string event;
  core::Json payload;
};

class FakeShell final : public bridge::Shell {
 public:
  std::shared_ptr<bridge::ChannelSink> open_channel(const std::string& window, std::uint64_t id) override;
  void emit_to(const std::string& window, const std::string& event, const core::Json& payload) override;
  void show_main_window() override;
  // Answers file dialogs with `file_dialog` (set it before the call); without it the shell has none.
  bridge::FileDialogResult pick_files(const bridge::FileDialogRequest& request) override;
  std::function<bridge::FileDialogResult(const bridge::FileDialogRequest&)> file_dialog;

  // Messages sent on a channel so far, in order.
  std::vector<core::Json> channel_messages(std::uint64_t id) const;
  // The terminal output of a session channel so far: the bytes of its "data" messages, joined.
  std::string channel_output(std::uint64_t id) const;
  // Waits until the channel holds a message for which pred is true; returns it, or null on time-out.
  core::Json wait_channel(std::uint64_t id, const std::function<bool(const core::Json&)>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<RecordedEvent> events() const;
  RecordedEvent wait_event(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  int main_window_shows() const;
  // Makes every channel refuse messages from now on, as when the page went away.
  void close_channels();

 private:
  friend class RecordingSink;
  void record(std::uint64_t id, core::Json message);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::uint64_t, std::vector<core::Json>> channels_;
  std::vector<RecordedEvent> events_;
  int shows_ = 0;
  bool closed_ = false;
};

// A session channel's final "closed" or "error" status.
bool is_end_status(const core::Json& message);

class DispatchHarness {
 public:
  DispatchHarness();
  ~DispatchHarness();

  // Calls a command and waits for its answer.
  Reply call(const std::string& command, core::Json args = core::Json::object(), const std::string& window = "main",
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // A channel argument value for the given id.
  static core::Json channel(std::uint64_t id) { return core::Json{{"__channel", id}}; }
  // Text as a bytes argument (an array of numbers).
  static core::Json bytes(const std::string& text);

  core::Runtime& runtime() { return *runtime_; }
  commands::ManagedState& managed() { return managed_; }
  FakeShell& shell() { return shell_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }

 private:
  std::unique_ptr<core::Runtime> runtime_;
  commands::ManagedState managed_;
  FakeShell shell_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

}  // namespace testing_support
