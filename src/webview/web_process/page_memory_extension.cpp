// Loaded by WebKit into the web process that holds the page. The page frees a flooded terminal's
// buffers when its tab closes, but the web process's allocator keeps the freed pages of its main
// heap, so the process stays as large as at its peak. On the shell's word (sent a little after a
// session closes) this returns them to the system. After a flood the shell first asks for a full
// collection of the script heap: the engine leaves a flood's batches there until the page has idle
// time after a frame, which a pane that has stopped drawing never gives it.
#include <dlfcn.h>
#include <malloc.h>

#include <JavaScriptCore/JSBase.h>
#include <webkit2/webkit-web-extension.h>

#include "webview/page_memory_messages.h"

namespace {

// The web process's main thread receives every message; nothing else touches these.
guint32 trims = 0;
// The pages of this process, which share one script heap.
GSList* pages = nullptr;

using CollectNow = void (*)(JSContextRef);

// A full collection, done before returning. The engine exports it for its own test tools only, so
// it is looked up, not linked: without it the public call is the fallback, which only asks the
// engine to collect at its next chance.
CollectNow collect_now() {
  static const CollectNow found =
      reinterpret_cast<CollectNow>(dlsym(RTLD_DEFAULT, "JSSynchronousGarbageCollectForDebugging"));
  return found ? found : &JSGarbageCollect;
}

void collect_garbage() {
  if (!pages) return;
  // The only way to a page's script context as the engine's C interface takes it (the web process
  // interface of this WebKit marks both calls as on their way out, not yet gone).
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(WEBKIT_WEB_PAGE(pages->data));
  JSGlobalContextRef context = frame ? webkit_frame_get_javascript_global_context(frame) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (context) collect_now()(context);
}

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  const bool collect = g_strcmp0(name, webview::kCollectPageGarbageMessage) == 0;
  if (!collect && g_strcmp0(name, webview::kTrimPageMemoryMessage) != 0) return FALSE;
  if (collect) collect_garbage();
  malloc_trim(0);
  ++trims;
  return TRUE;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), webview::kPageTrimCountMessage) != 0) return FALSE;
  webkit_user_message_send_reply(message,
                                 webkit_user_message_new(webview::kPageTrimCountMessage, g_variant_new_uint32(trims)));
  return TRUE;
}

void on_page_gone(gpointer, GObject* page) { pages = g_slist_remove(pages, page); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
  pages = g_slist_prepend(pages, page);
  g_object_weak_ref(G_OBJECT(page), &on_page_gone, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(&on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
