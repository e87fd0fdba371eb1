#pragma once
// Whether the web view should composite its layers with OpenGL. Without a GPU, WebKit composites
// through a software GL driver on eight threads: every frame (a cursor blink, each echoed key)
// costs milliseconds of CPU and holds the page's outgoing messages until it is done, so a
// keystroke reached the backend 30-100 ms late. Painting without compositing is far cheaper there.
#include <string>

namespace webview {

// The switch WebKit's allocator reads from the environment of each of its processes: set (to
// anything), they allocate with the C library's malloc instead of WebKit's own heap.
inline constexpr const char* kSystemAllocatorVariable = "Malloc";

// Without a GPU, every repaint of the page (each phase of a blinking cursor, each echoed key) frees
// a little memory, and WebKit's own heap hands it back to the system a tenth of a second later from
// a thread of its own, page by page, only for the next repaint to fault it in again: on an idle
// window that churn cost more than the repaint itself. The C library's malloc keeps such small
// amounts. Sets the switch for the processes WebKit starts from now on, unless the environment
// already says which allocator to use or a GPU renders; returns whether it set it. Call it before
// any thread starts: it changes the environment.
bool prefer_system_allocator(bool gpu);

// True when `dri_dir` holds a render node (renderD*), the device a GPU's driver offers for
// rendering. No directory, or none of those nodes, means rendering would fall back to software.
bool has_render_node(const std::string& dri_dir = "/dev/dri");

}  // namespace webview
