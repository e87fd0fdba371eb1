/*
 * Implements the fake shell and the blocking harness that the command tests use to drive the real
 * dispatcher. RecordingSink forwards each channel message into FakeShell's per-channel lists under
 * the shell's mutex. record and emit_to notify the condition variable that wait_channel and
 * wait_event sleep on, so a test blocks until a matching message or event arrives or the timeout
 * passes. DispatchHarness owns the Runtime, the ManagedState and the FakeShell, builds a
 * Dispatcher over references to them, and turns each command's callback into a future. Its
 * destructor ends sessions and waits for SSH threads before stopping the runtime.
 */
#include "support/dispatch_harness.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "commands/app_state.h"
#include "session/manager.h"
#include "ssh/connection.h"

namespace testing_support {

class RecordingSink final : public bridge::ChannelSink {
 public:
  RecordingSink(FakeShell& shell, std::uint64_t id) : shell_(shell), id_(id) {}
  // The closed check and the recording take the lock separately, because record locks the same
  // non-recursive mutex itself. After close_channels the sink returns false, as a sender would see
  // for a page that has gone.
  bool send(core::Json message) override {
    {
      std::lock_guard lock(shell_.mutex_);
      if (shell_.closed_) return false;
    }
    shell_.record(id_, std::move(message));
    return true;
  }

 private:
  FakeShell& shell_;
  std::uint64_t id_;
};

// Each channel gets its own sink bound to its id; the window name is not used.
std::shared_ptr<bridge::ChannelSink> FakeShell::open_channel(const std::string&, std::uint64_t id) {
  return std::make_shared<RecordingSink>(*this, id);
}

void FakeShell::record(std::uint64_t id, core::Json message) {
  std::lock_guard lock(mutex_);
  // operator[] creates the list for an id on its first message.
  channels_[id].push_back(std::move(message));
  // notify_all wakes every waiter, and each one re-runs its own predicate.
  changed_.notify_all();
}

void FakeShell::emit_to(const std::string& window, const std::string& event, const core::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({window, event, payload});
  changed_.notify_all();
}

void FakeShell::show_main_window() {
  std::lock_guard lock(mutex_);
  ++shows_;
}

std::vector<core::Json> FakeShell::channel_messages(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  // A copy is returned so the caller reads it without holding the lock. An unknown id gives an
  // empty list.
  return it == channels_.end() ? std::vector<core::Json>{} : it->second;
}

core::Json FakeShell::wait_channel(std::uint64_t id, const std::function<bool(const core::Json&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  core::Json found;
  // The predicate scans every message on each wake, so a message recorded before the wait began
  // also matches. On timeout, found stays a default Json.
  changed_.wait_for(lock, timeout, [&] {
    auto it = channels_.find(id);
    if (it == channels_.end()) return false;
    for (const auto& m : it->second)
      if (pred(m)) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

std::string FakeShell::channel_output(std::uint64_t id) const {
  std::string out;
  for (const auto& m : channel_messages(id))
    if (m["type"] == "data")
      for (const auto& b : m["bytes"]) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

bool is_end_status(const core::Json& m) {
  return m["type"] == "status" && (m["state"] == "closed" || m["state"] == "error");
}

core::Json DispatchHarness::bytes(const std::string& text) {
  core::Json arr = core::Json::array();
  // Iterating as unsigned char keeps bytes of 128 and above as positive numbers, mirroring
  // channel_output's cast back.
  for (unsigned char c : text) arr.push_back(c);
  return arr;
}

std::vector<RecordedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

RecordedEvent FakeShell::wait_event(const std::string& name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  RecordedEvent found;
  // The earliest recorded event with the name is returned. On timeout the result is a default
  // RecordedEvent.
  changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.event == name) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

int FakeShell::main_window_shows() const {
  std::lock_guard lock(mutex_);
  return shows_;
}

void FakeShell::close_channels() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

bridge::FileDialogResult FakeShell::pick_files(const bridge::FileDialogRequest& request) {
  // Without a file_dialog set, the base Shell's behaviour is used.
  if (!file_dialog) return bridge::Shell::pick_files(request);
  return file_dialog(request);
}

DispatchHarness::DispatchHarness() : runtime_(std::make_unique<core::Runtime>(2, 2)) {
  // The Dispatcher holds references into runtime_, managed_ and shell_. Because dispatcher_ is
  // declared last, it is destroyed first.
  dispatcher_ = std::make_unique<commands::Dispatcher>(commands::Context{*runtime_, managed_, shell_});
}

DispatchHarness::~DispatchHarness() {
  // Sessions a test left open end first, while the runtime still runs their tasks: a task stopped
  // with the runtime would be left waiting, holding its session.
  if (auto state = managed_.app_state(); state && state->sessions) {
    state->sessions->stop_all();
    // Polls every 5 ms for up to 10 s, then gives up and goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state->sessions->size() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An SSH connection's thread outlives its session for a moment, and may still complete a read
  // that a task of this runtime waits for: the runtime must outlive it, or that completion is
  // posted to a freed io_context.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ssh::SshConnection::live_threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The runtime is stopped only after both waits; the members are destroyed afterwards.
  runtime_->stop();
}

Reply DispatchHarness::call(const std::string& command, core::Json args, const std::string& window,
                            std::chrono::milliseconds timeout) {
  // The promise is shared with the callback, so it stays alive if call throws on timeout and the
  // answer arrives later.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  dispatcher_->dispatch({command, std::move(args), window},
                        [promise](bool ok, core::Json value) {
                          // An answer written as JSON text is read back, as the page would.
                          if (auto text = core::written_text(value)) value = core::parse_json(*text);
                          promise->set_value({ok, std::move(value)});
                        });
  // A command that does not answer within the timeout throws an error naming the command, instead
  // of blocking the test forever.
  if (future.wait_for(timeout) != std::future_status::ready)
    throw std::runtime_error("command " + command + " did not answer in time");
  return future.get();
}

}  // namespace testing_support
