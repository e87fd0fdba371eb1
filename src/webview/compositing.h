#pragma once
// Whether the web view should composite its layers with OpenGL. Without a GPU, WebKit composites
// through a software GL driver on eight threads: every frame (a cursor blink, each echoed key)
// costs milliseconds of CPU and holds the page's outgoing messages until it is done, so a
// keystroke reached the backend 30-100 ms late. Painting without compositing is far cheaper there.
#include <string>

namespace webview {

// True when `dri_dir` holds a render node (renderD*), the device a GPU's driver offers for
// rendering. No directory, or none of those nodes, means rendering would fall back to software.
bool has_render_node(const std::string& dri_dir = "/dev/dri");

}  // namespace webview
