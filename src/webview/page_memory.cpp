/*
 * Points WebKit at the extension directory beside the executable and runs one GLib timer that
 * sends a trim, or a collect-then-trim, message to every web process while the TrimSchedule is
 * running. session_closed and output_delivered feed the schedule and start the timer if none is
 * pending. Each tick asks the schedule, given the output still waiting, which message to send, and
 * the timer ends itself once the schedule stops. ask_trim_count is a separate, asynchronous
 * question to one view's page.
 */
#include "webview/page_memory.h"

#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "webview/page_memory_messages.h"

namespace webview {

std::string web_extensions_dir() {
  // The executable's own location, never a path from the environment or the working directory:
  // WebKit loads every module in this directory into the web process.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  // A failure to resolve the link, or a relative result, gives an empty string, and the
  // constructor then leaves the context's extension directory unset.
  if (error || !exe.is_absolute()) return {};
  return (exe.parent_path() / kWebExtensionsDirName).string();
}

PageMemory::PageMemory(WebKitWebContext* context, std::function<std::size_t()> output_waiting)
    : context_(context), output_waiting_(std::move(output_waiting)) {
  const std::string dir = web_extensions_dir();
  if (!dir.empty()) webkit_web_context_set_web_extensions_directory(context_, dir.c_str());
}

PageMemory::~PageMemory() {
  // A pending source holds `this` as its data, so it must be removed before the object goes.
  if (timer_) g_source_remove(timer_);
}

void PageMemory::session_closed() {
  schedule_.session_closed();
  run_timer();
}

void PageMemory::output_delivered(std::size_t bytes) {
  schedule_.output_delivered(bytes);
  run_timer();
}

void PageMemory::run_timer() {
  if (!timer_ && schedule_.running()) timer_ = g_timeout_add(kTrimIntervalMs, &PageMemory::on_timer, this);
}

gboolean PageMemory::on_timer(gpointer data) {
  auto* self = static_cast<PageMemory*>(data);
  const char* name =
      self->schedule_.tick(self->output_waiting_()) == PageMemoryRequest::Collect ? kCollectPageGarbageMessage : kTrimPageMemoryMessage;
  webkit_web_context_send_message_to_all_extensions(self->context_, webkit_user_message_new(name, nullptr));
  if (self->schedule_.running()) return G_SOURCE_CONTINUE;
  // Zeroed before the source is removed, so run_timer can start a new timer and the destructor
  // does not remove a finished source.
  self->timer_ = 0;
  return G_SOURCE_REMOVE;
}

void PageMemory::ask_trim_count(WebKitWebView* view, std::function<void(std::optional<unsigned>)> answer) {
  // The answer travels as the call's user data; the reply callback takes it back into a
  // unique_ptr, which frees it once it has been called.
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
          // A reply whose parameters are not a uint32 gives nullopt, the same as no reply.
          if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) count = g_variant_get_uint32(value);
          g_object_unref(reply);
        }
        (*answer)(count);
      },
      pending);
}

}  // namespace webview
