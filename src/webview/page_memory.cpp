#include "webview/page_memory.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "webview/page_memory_messages.h"

namespace webview {

namespace {

// Long enough for the page to drop a closed tab's terminal and for its collector to take it.
constexpr guint kTrimDelaySeconds = 4;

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

void PageMemory::session_closed() {
  if (timer_) return;
  timer_ = g_timeout_add_seconds(kTrimDelaySeconds, &PageMemory::on_timer, this);
}

gboolean PageMemory::on_timer(gpointer data) {
  auto* self = static_cast<PageMemory*>(data);
  self->timer_ = 0;
  webkit_web_context_send_message_to_all_extensions(self->context_,
                                                    webkit_user_message_new(kTrimPageMemoryMessage, nullptr));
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
