#pragma once
// What the command layer and the subsystems below it need of the window shell: per-call channels
// back to the page, events addressed by window label, and the main window. The webview implements
// it; tests fake it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace bridge {

// Byte payloads of channel messages may be held as one binary value (`byte_value`) instead of an
// array with a node per byte. A sink that writes the bridge's own wire form takes them as they
// are; every other sink sees the record form, arrays of numbers.
core::Json byte_value(std::vector<std::uint8_t> bytes);
// Turns every binary value inside `message` into an array of numbers.
void to_record_form(core::Json& message);

// The wire form of a byte payload between the native side and the page: {"__bytes": "<base64>"}.
inline constexpr const char* kBytesMarker = "__bytes";

// The backend's end of one channel the page created. Messages are delivered in the order sent.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  // Queues one message; false when the page or the channel is gone (the message is dropped).
  virtual bool send(core::Json message) = 0;
  // True when `send` takes binary values as they are (see byte_value).
  virtual bool takes_byte_values() const { return false; }
  // Bytes queued and not yet taken by the page; producers stop reading their source while this
  // is past their bound.
  virtual std::size_t backlog_bytes() const { return 0; }
};

class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelSink> sink) : sink_(std::move(sink)) {}
  bool send(core::Json message) const {
    if (!sink_) return false;
    if (!sink_->takes_byte_values()) to_record_form(message);
    return sink_->send(std::move(message));
  }
  std::size_t backlog_bytes() const { return sink_ ? sink_->backlog_bytes() : 0; }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  std::shared_ptr<ChannelSink> sink_;
};

// A native file chooser, asked for by a command. The shell shows it modal to the main window.
enum class FileDialogKind { Save, Open, OpenMultiple, Folder };

struct FileDialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::Open;
  std::optional<std::string> title;
  std::vector<FileDialogFilter> filters;
  std::optional<std::string> suggested_name;  // save dialogs
  std::optional<std::string> start_folder;
  // Hide places that are not on the local disk (network shares offered by the desktop).
  bool local_only = true;
};

// Nothing when the user cancelled; otherwise one location per picked item: an absolute local path,
// or the URI of a place that is not on the local disk.
using FileDialogResult = std::optional<std::vector<std::string>>;
// How a command asks for a file dialog; tests answer it without a window.
using PickFiles = std::function<FileDialogResult(const FileDialogRequest&)>;

class Shell {
 public:
  virtual ~Shell() = default;
  virtual std::shared_ptr<ChannelSink> open_channel(const std::string& window, std::uint64_t id) = 0;
  // Sends a named event to the window with this label; dropped when there is no such window.
  virtual void emit_to(const std::string& window, const std::string& event, const core::Json& payload) = 0;
  // Shows, unminimises and focuses the window "main".
  virtual void show_main_window() = 0;
  // Shows a file chooser and blocks the calling thread until the user answers. Call it from the
  // blocking pool only: never from the GTK thread, and never from a runtime thread.
  virtual FileDialogResult pick_files(const FileDialogRequest& request);
};

}  // namespace bridge
