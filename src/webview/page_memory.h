#pragma once
// Gives the web process's freed heap back to the system after a terminal session closes and after
// a flood of output. The page releases a closed tab's buffers, and a pane lets go of a flood's
// batches once its terminal has parsed them (keeping only its scrollback), but the allocator in
// the web process keeps the pages: a 50 MiB `cat` left the page 400 MB larger with its tab still
// open. The extension beside the executable (web_process/page_memory_extension.cpp) trims them on
// our word, and after a flood first has the page's script heap collected (trim_schedule.h says
// when and why).
// Everything here runs on the GTK thread.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "webview/trim_schedule.h"

namespace webview {

// The absolute directory beside the running executable that holds our web process extension.
std::string web_extensions_dir();

class PageMemory {
 public:
  // Points `context` at our extension directory; must come before the context's first web view.
  // `output_waiting` tells how much output the shell holds for the page (queued, or sent and not
  // yet taken).
  PageMemory(WebKitWebContext* context, std::function<std::size_t()> output_waiting);
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  // A session closed: the heap is trimmed every few seconds for a short while after the last close.
  // The page lets go of a closed tab's buffers over several seconds, as its collector gets to them,
  // and a trim only returns what is free by then. Closes close together share the trims.
  void session_closed();

  // A batch of `bytes` (output as the bridge carries it) went to the page. A flood starts (or
  // prolongs) the same series of trims, so a pane's memory follows its scrollback, not how much it
  // was sent.
  void output_delivered(std::size_t bytes);

  // Asks the page's web process how many trims it has done; nullopt when it does not answer (no
  // extension loaded).
  static void ask_trim_count(WebKitWebView* view, std::function<void(std::optional<unsigned>)> answer);

 private:
  static gboolean on_timer(gpointer data);
  void run_timer();

  WebKitWebContext* context_;
  const std::function<std::size_t()> output_waiting_;
  guint timer_ = 0;
  TrimSchedule schedule_;
};

}  // namespace webview
