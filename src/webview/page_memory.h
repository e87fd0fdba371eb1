#pragma once
// Gives the web process's freed heap back to the system after a terminal session closes. The page
// releases a closed tab's buffers, but the allocator in the web process keeps the pages; the
// extension beside the executable (web_process/page_memory_extension.cpp) trims them on our word.
// Everything here runs on the GTK thread.
#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace webview {

// The absolute directory beside the running executable that holds our web process extension.
std::string web_extensions_dir();

class PageMemory {
 public:
  // Points `context` at our extension directory; must come before the context's first web view.
  explicit PageMemory(WebKitWebContext* context);
  ~PageMemory();
  PageMemory(const PageMemory&) = delete;
  PageMemory& operator=(const PageMemory&) = delete;

  // A session closed: a trim follows a few seconds later, once the page has let go of its buffers
  // and its collector has run. Closes within that time share one trim.
  void session_closed();

  // Asks the page's web process how many trims it has done; nullopt when it does not answer (no
  // extension loaded).
  static void ask_trim_count(WebKitWebView* view, std::function<void(std::optional<unsigned>)> answer);

 private:
  static gboolean on_timer(gpointer data);

  WebKitWebContext* context_;
  guint timer_ = 0;
};

}  // namespace webview
