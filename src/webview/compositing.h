#pragma once
// Whether the web view should composite its layers with OpenGL. Without a GPU, WebKit composites
// through a software GL driver on eight threads: every frame (a cursor blink, each echoed key)
// costs milliseconds of CPU and holds the page's outgoing messages until it is done, so a
// keystroke reached the backend 30-100 ms late. Painting without compositing is far cheaper there.
#include <string>

namespace webview {

// The switch WebKit's allocator reads from the environment of each of its processes: set (to
// anything), they allocate with the C library's malloc instead of WebKit's own heap. The value the
// app sets tells its own setting from the user's.
inline constexpr const char* kSystemAllocatorVariable = "Malloc";
inline constexpr const char* kSystemAllocatorValue = "tarnwick-web-view";

// Without a GPU, every repaint of the page (each phase of a blinking cursor, each echoed key) frees
// a little memory, and WebKit's own heap hands it back to the system a tenth of a second later from
// a thread of its own, page by page, only for the next repaint to fault it in again: on an idle
// window that churn cost more than the repaint itself. The C library's malloc keeps such small
// amounts. Unless a GPU renders or the user's environment already chooses, sets the switch for this
// process and those WebKit starts, and marks it as the app's own (see core::own_environment_variable)
// also when it was set before this process started. Returns whether it set it now: this process
// read the environment before main() and must be started again to follow the switch itself. Call
// it before any thread starts: it changes the environment.
bool prefer_system_allocator(bool gpu);

// The switch JavaScriptCore reads from the environment of each process it runs in for the number of
// threads that mark live objects in a garbage collection.
inline constexpr const char* kGcMarkersVariable = "JSC_numberOfGCMarkers";
inline constexpr const char* kGcMarkersValue = "1";

// JavaScriptCore marks with a helper thread per core, and the helpers spin for work while a
// collection runs. The page's heap is small: on a window left alone with three terminals, its
// occasional collections were about a quarter of the app's CPU, nearly all of it in the helpers,
// while the collector's own thread alone marks the same heap for a sixth of that, and keeps up with
// a stream of output as well. Unless the user's environment already chooses, sets the
// switch for this process and those WebKit starts, and marks it as the app's own (see
// core::own_environment_variable), also when the app set it before starting this process again.
// Call it before any thread starts: it changes the environment.
void prefer_one_gc_marker();

// True when `dri_dir` holds a render node (renderD*), the device a GPU's driver offers for
// rendering. No directory, or none of those nodes, means rendering would fall back to software.
bool has_render_node(const std::string& dri_dir = "/dev/dri");

}  // namespace webview
