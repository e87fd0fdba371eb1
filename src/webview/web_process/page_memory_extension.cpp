// Loaded by WebKit into the web process that holds the page. The page frees a flooded terminal's
// buffers when its tab closes, but the web process's allocator keeps the freed pages of its main
// heap, so the process stays as large as at its peak. On the shell's word (sent a little after a
// session closes) this returns them to the system.
#include <malloc.h>

#include <webkit2/webkit-web-extension.h>

#include "webview/page_memory_messages.h"

namespace {

// The web process's main thread receives every message; nothing else touches this.
guint32 trims = 0;

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), webview::kTrimPageMemoryMessage) != 0) return FALSE;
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

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(&on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
