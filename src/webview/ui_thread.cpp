/*
 * Hands work to the GLib main loop from any thread and tells whether the caller is the thread
 * marked as the UI thread. Each posted function runs once.
 */
#include "webview/ui_thread.h"

#include <atomic>
#include <thread>

#include <glib.h>

namespace webview {

namespace {

std::atomic<std::thread::id> ui_thread_id{};

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this once the source is removed, so each heap copy made by ui_post is freed.
void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void ui_post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &run_once, new std::function<void()>(std::move(fn)), &destroy);
}

void mark_ui_thread() { ui_thread_id = std::this_thread::get_id(); }

bool on_ui_thread() { return ui_thread_id.load() == std::this_thread::get_id(); }

}  // namespace webview
