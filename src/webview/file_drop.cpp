/*
 * Takes file drags from other applications away from WebKit's own drop handling and reports them
 * as JSON events: "enter", then "over" while the drag moves, then "leave" or "drop". A drag is
 * taken only when it offers text/uri-list and did not start in this process. hovering_ tracks the
 * drag over the view. On a drop, awaiting_data_ and the stored coordinates carry state from the
 * drop request to the data reply. Drags not taken return FALSE, so WebKit handles them.
 */
#include "webview/file_drop.h"

#include <string>

#include "core/uri_list.h"

namespace webview {

FileDropTarget::FileDropTarget(WebKitWebView* view, Emit emit)
    : emit_(std::move(emit)), uri_list_(gdk_atom_intern_static_string("text/uri-list")) {
  // WebKit made the view a drop site already; these handlers run before its own and stop the
  // signal for the drags they take.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&on_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&on_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&on_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&on_data), this);
}

// The source widget is only known for drags started in this process, which the page handles
// itself.
bool FileDropTarget::ours(GdkDragContext* context) const {
  // A drag that started in this process is the page's own (rows between the panes).
  if (gtk_drag_get_source_widget(context) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_) return true;
  return false;
}

void FileDropTarget::emit(const char* type, int x, int y) {
  // Events other than a drop carry an empty path list and zero refused paths, so every event has
  // the same fields.
  emit_(core::Json{{"type", type}, {"paths", core::Json::array()}, {"refused", 0}, {"x", x}, {"y", y}});
}

gboolean FileDropTarget::on_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* self = static_cast<FileDropTarget*>(data);
  if (!self->ours(context)) return FALSE;
  // A motion event whose context differs from the tracked one starts a new hover and sends
  // "enter"; later motions of the same drag send "over".
  const bool entering = self->hovering_ != context;
  self->hovering_ = context;
  // A new drag: a drop whose data never came must not take the next data WebKit asks for.
  if (entering) self->awaiting_data_ = false;
  self->emit(entering ? "enter" : "over", x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void FileDropTarget::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* self = static_cast<FileDropTarget*>(data);
  // A leave for a drag that is not tracked goes on to WebKit without being stopped.
  if (self->hovering_ != context) return;
  self->hovering_ = nullptr;
  self->emit("leave", 0, 0);
  g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean FileDropTarget::on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                 gpointer data) {
  auto* self = static_cast<FileDropTarget*>(data);
  if (!self->ours(context)) return FALSE;
  self->hovering_ = nullptr;
  // The data arrives later in on_data, whose own coordinates are ignored, so the drop position is
  // kept here.
  self->awaiting_data_ = true;
  self->drop_x_ = x;
  self->drop_y_ = y;
  gtk_drag_get_data(widget, context, self->uri_list_, time);
  return TRUE;
}

void FileDropTarget::on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                             guint, guint time, gpointer data) {
  auto* self = static_cast<FileDropTarget*>(data);
  // Data that WebKit requested for drags it handles arrives with the flag cleared and passes
  // through to it.
  if (!self->awaiting_data_) return;
  self->awaiting_data_ = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  const guchar* bytes = gtk_selection_data_get_data(selection);
  const gint length = gtk_selection_data_get_length(selection);
  // Missing or empty data fails the drop: the page gets "leave" to clear its hover state, and the
  // drag finishes unsuccessfully.
  const bool taken = bytes != nullptr && length > 0;
  if (taken) self->deliver(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
                           self->drop_x_, self->drop_y_);
  else self->emit("leave", 0, 0);
  gtk_drag_finish(context, taken, FALSE, time);
}

void FileDropTarget::deliver(std::string_view uri_list, int x, int y) {
  // Paths that core::paths_from_uri_list rejects are reported only as a count in "refused".
  core::DroppedPaths dropped = core::paths_from_uri_list(uri_list);
  core::Json paths = core::Json::array();
  for (auto& path : dropped.paths) paths.push_back(std::move(path));
  emit_(core::Json{{"type", "drop"}, {"paths", std::move(paths)}, {"refused", dropped.refused}, {"x", x}, {"y", y}});
}

}  // namespace webview
