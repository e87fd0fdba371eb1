#pragma once
// Files dragged from other applications onto the window. WebKit is the web view's own drop
// target; a drag that carries a text/uri-list from outside this process is taken before WebKit
// sees it and reaches the page as the event kFileDropEvent: {"type": "enter" | "over" | "leave" |
// "drop", "paths": [...], "refused": n, "x": ..., "y": ...} (paths only with "drop"). Drags that
// start inside the page (moving rows between the file panes) stay WebKit's.
#include <functional>
#include <string_view>

#include <webkit2/webkit2.h>

#include "core/json.h"

namespace webview {

inline constexpr std::string_view kFileDropEvent = "tarnwick://file-drop";

class FileDropTarget {
 public:
  using Emit = std::function<void(const core::Json& payload)>;

  // GTK thread. The target lives as long as the view (the window is never torn down).
  FileDropTarget(WebKitWebView* view, Emit emit);
  FileDropTarget(const FileDropTarget&) = delete;
  FileDropTarget& operator=(const FileDropTarget&) = delete;

  // GTK thread: the dropped text as a drop source gave it; the real drop and the automation seam
  // both end here.
  void deliver(std::string_view uri_list, int x, int y);

 private:
  static gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void on_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time,
                      gpointer self);

  bool ours(GdkDragContext* context) const;
  void emit(const char* type, int x, int y);

  Emit emit_;
  GdkAtom uri_list_;
  GdkDragContext* hovering_ = nullptr;  // the outside drag being shown, not owned
  bool awaiting_data_ = false;
  int drop_x_ = 0;
  int drop_y_ = 0;
};

}  // namespace webview
