#pragma once
// The messages between the window shell and the page's memory extension, which runs inside the
// WebKit web process (web_process/page_memory_extension.cpp).

namespace webview {

// Shell → every web process: give the allocator's free pages back to the system.
inline constexpr char kTrimPageMemoryMessage[] = "tarnwick.trim-page-memory";
// Shell → every web process: a full collection of the pages' script heap, then a trim. It holds the
// page's thread for as long as the collection takes (tens of milliseconds; a few hundred on a
// loaded machine), so it is asked for only once a flood has gone quiet.
inline constexpr char kCollectPageGarbageMessage[] = "tarnwick.collect-page-garbage";
// Shell → the page's web process, answered with the number of trims done so far (a uint32).
inline constexpr char kPageTrimCountMessage[] = "tarnwick.page-trim-count";

// The directory beside the executable that holds the extension, and the only one WebKit is told to
// load extensions from.
inline constexpr char kWebExtensionsDirName[] = "tarnwick-web-extensions";

}  // namespace webview
