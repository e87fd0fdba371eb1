#pragma once
// Native file choosers (save, open, open several, folder): GTK file choosers on the GTK thread,
// modal to the main window, for the page's dialog command and for commands that wait on the
// blocking pool. Under --automation no chooser is shown: each request waits in a list until an
// end-to-end test answers it through the automation commands, the only way a test can pick a file.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <gtk/gtk.h>

#include "bridge/channel.h"
#include "core/json.h"

namespace webview {

class NativeDialogs {
 public:
  using Done = std::function<void(bridge::FileDialogResult)>;

  explicit NativeDialogs(bool automation) : automation_(automation) {}

  // GTK thread: the window choosers are modal to (none until it exists).
  void set_parent(GtkWindow* parent) { parent_ = parent; }

  // GTK thread: shows the chooser; `done` runs once, on the GTK thread, with the answer.
  void show(const bridge::FileDialogRequest& request, Done done);
  // Any thread but the GTK thread: shows the chooser there and waits for the answer.
  bridge::FileDialogResult show_blocking(const bridge::FileDialogRequest& request);

  // Automation seam (GTK thread): the requests waiting for an answer, oldest first, and the answer
  // to the oldest one (false when none waits).
  core::Json pending_json() const;
  bool answer_oldest(bridge::FileDialogResult result);

 private:
  struct Pending {
    std::uint64_t id;
    bridge::FileDialogRequest request;
    Done done;
  };

  const bool automation_;
  GtkWindow* parent_ = nullptr;
  std::deque<Pending> pending_;  // GTK thread only
  std::uint64_t next_id_ = 1;
};

// The JSON a test sees of a request.
core::Json request_json(const bridge::FileDialogRequest& request);

}  // namespace webview
