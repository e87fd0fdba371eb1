#pragma once
// The GTK main thread owns every window and webview. Other threads reach them only through
// ui_post, which runs the function on the main loop, after what is already queued there.
#include <functional>

namespace webview {

void ui_post(std::function<void()> fn);
// Called once, on the GTK thread, before the loop starts.
void mark_ui_thread();
bool on_ui_thread();

}  // namespace webview
