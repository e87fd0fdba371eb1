/*
 * Shows the page's file-dialog requests as GTK native choosers or, under automation, queues them
 * for a test to answer. show builds a chooser from the request and heap-allocates a ChooserCall
 * pairing the dialog with its callback. on_response turns the answer into display paths or URIs,
 * runs the callback, then drops the dialog and frees the call. show_blocking posts show to the GTK
 * thread and waits on a promise. pending_json and answer_oldest let a test see and answer queued
 * requests, oldest first.
 */
#include "webview/native_dialogs.h"

#include <future>

#include "core/error.h"
#include "webview/ui_thread.h"

namespace webview {

namespace {

// Owned by the response handler, which frees it after the one response; it also holds the dialog's
// reference from creation until then.
struct ChooserCall {
  GtkFileChooserNative* dialog;
  NativeDialogs::Done done;
};

// Converts a filename from the system encoding to UTF-8 for display; a null result becomes an
// empty string.
std::string filename_text(const char* filename) {
  char* utf8 = g_filename_display_name(filename);
  std::string out = utf8 ? utf8 : "";
  g_free(utf8);
  return out;
}

// Any response but accept (cancel, window closed) leaves the result without a value, which the
// callback sees as no choice.
void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* call = static_cast<ChooserCall*>(data);
  bridge::FileDialogResult result;
  if (response == GTK_RESPONSE_ACCEPT) {
    result.emplace();
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
    for (GSList* f = files; f; f = f->next) {
      GFile* file = static_cast<GFile*>(f->data);
      // A place the chooser offers that is not on the local disk comes back as its URI.
      if (char* path = g_file_get_path(file)) {
        result->push_back(filename_text(path));
        g_free(path);
      } else {
        char* uri = g_file_get_uri(file);
        result->push_back(uri ? uri : "");
        g_free(uri);
      }
    }
    // Frees the list and unrefs each GFile in it.
    g_slist_free_full(files, g_object_unref);
  }
  call->done(std::move(result));
  // The reference taken by gtk_file_chooser_native_new is dropped only after done has run.
  g_object_unref(call->dialog);
  delete call;
}

const char* kind_name(bridge::FileDialogKind kind) {
  switch (kind) {
    case bridge::FileDialogKind::Save: return "save";
    case bridge::FileDialogKind::Open: return "open";
    case bridge::FileDialogKind::OpenMultiple: return "openMultiple";
    case bridge::FileDialogKind::Folder: return "folder";
  }
  // Reached only for a value outside the four kinds.
  return "open";
}

}  // namespace

core::Json request_json(const bridge::FileDialogRequest& request) {
  core::Json filters = core::Json::array();
  for (const auto& f : request.filters) filters.push_back(core::Json{{"name", f.name}, {"extensions", f.extensions}});
  // An absent field becomes JSON null, so a test sees every key.
  auto opt = [](const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); };
  return core::Json{{"kind", kind_name(request.kind)},
                    {"title", opt(request.title)},
                    {"filters", std::move(filters)},
                    {"suggestedName", opt(request.suggested_name)},
                    {"startFolder", opt(request.start_folder)},
                    {"localOnly", request.local_only}};
}

void NativeDialogs::show(const bridge::FileDialogRequest& request, Done done) {
  // The request gets the next id; done runs later, only through answer_oldest.
  if (automation_) {
    pending_.push_back(Pending{next_id_++, request, std::move(done)});
    return;
  }
  // Open and OpenMultiple share the open action and differ only by select_multiple below.
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  if (request.kind == bridge::FileDialogKind::Save) action = GTK_FILE_CHOOSER_ACTION_SAVE;
  if (request.kind == bridge::FileDialogKind::Folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr,
                                                             parent_, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, request.kind == bridge::FileDialogKind::OpenMultiple);
  gtk_file_chooser_set_local_only(chooser, request.local_only);
  if (request.kind == bridge::FileDialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.suggested_name) gtk_file_chooser_set_current_name(chooser, request.suggested_name->c_str());
  }
  // An empty start folder counts as none.
  if (request.start_folder && !request.start_folder->empty())
    gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions)
      if (!ext.empty()) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* call = new ChooserCall{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(&on_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

bridge::FileDialogResult NativeDialogs::show_blocking(const bridge::FileDialogRequest& request) {
  // The GTK thread would wait for itself.
  if (on_ui_thread()) throw core::Error("A file dialog cannot be awaited on the window thread");
  auto answer = std::make_shared<std::promise<bridge::FileDialogResult>>();
  auto result = answer->get_future();
  // The promise is shared by the posted task and the callback; set_value on the GTK thread wakes
  // result.get below, which under automation waits until a test answers.
  ui_post([this, request, answer] { show(request, [answer](bridge::FileDialogResult r) { answer->set_value(std::move(r)); }); });
  return result.get();
}

core::Json NativeDialogs::pending_json() const {
  core::Json list = core::Json::array();
  for (const auto& p : pending_) {
    core::Json item = request_json(p.request);
    // The id lets a test tell requests apart; answers still go to the front one only.
    item["id"] = p.id;
    list.push_back(std::move(item));
  }
  return list;
}

// done runs synchronously here, on the caller's thread.
bool NativeDialogs::answer_oldest(bridge::FileDialogResult result) {
  if (pending_.empty()) return false;
  Pending p = std::move(pending_.front());
  pending_.pop_front();
  p.done(std::move(result));
  return true;
}

}  // namespace webview
