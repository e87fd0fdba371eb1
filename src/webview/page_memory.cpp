#include "webview/page_memory.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "webview/page_memory_messages.h"

namespace webview {

namespace {

// What a closed tab held is freed over ten seconds or so; a trim every three seconds for fifteen
// seconds after the last close returns it as it comes. A trim of a heap with little free costs next
// to nothing.
constexpr guint kTrimIntervalMs = 3000;
constexpr unsigned kTrimsAfterClose = 5;
// Output delivered to the page that starts a series of trims: a flood, not a shell's chatter.
constexpr std::size_t kFloodBytes = 16u << 20;
// The page's collector gets to a flood's batches later than to a closed tab's (nothing else is
// freed around them), twenty seconds to a minute after the flood on a busy machine: two minutes of
// trims after it.
constexpr unsigned kTrimsAfterFlood = 40;

}  // namespace

std::string web_extensions_dir() {
  // The executable's own location, never a path from the environment or the working directory:
  // WebKit loads every module in this directory into the web process.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !exe.is_absolute()) return {};
  return (exe.parent_path() / kWebExtensionsDirName).string();
}

PageMemory::PageMemory(WebKitWebContext* context) : context_(context) {
  const std::string dir = web_extensions_dir();
  if (!dir.empty()) webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
}

PageMemory::~PageMemory() {
  if (timer_) g_source_remove(timer_);
}

void PageMemory::session_closed() { trim_soon(kTrimsAfterClose); }

void PageMemory::output_delivered(std::size_t bytes) {
  delivered_since_trim_ += bytes;
  if (delivered_since_trim_ < kFloodBytes) return;
  delivered_since_trim_ = 0;
  trim_soon(kTrimsAfterFlood);
}

void PageMemory::trim_soon(unsigned trims) {
  trims_left_ = std::max(trims_left_, trims);
  if (!timer_) timer_ = g_timeout_add(kTrimIntervalMs, &PageMemory::on_timer, this);
}

gboolean PageMemory::on_timer(gpointer data) {
  auto* self = static_cast<PageMemory*>(data);
  webkit_web_context_send_message_to_all_extensions(self->context_,
                                                    webkit_user_message_new(kTrimPageMemoryMessage, nullptr));
  if (--self->trims_left_ > 0) return G_SOURCE_CONTINUE;
  self->timer_ = 0;
  return G_SOURCE_REMOVE;
}

void PageMemory::ask_trim_count(WebKitWebView* view, std::function<void(std::optional<unsigned>)> answer) {
  auto* pending = new std::function<void(std::optional<unsigned>)>(std::move(answer));
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(kPageTrimCountMessage, nullptr), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::optional<unsigned>)>> answer(
            static_cast<std::function<void(std::optional<unsigned>)>*>(data));
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::optional<unsigned> count;
        if (reply) {
          GVariant* value = webkit_user_message_get_parameters(reply);
          if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) count = g_variant_get_uint32(value);
          g_object_unref(reply);
        }
        (*answer)(count);
      },
      pending);
}

}  // namespace webview
