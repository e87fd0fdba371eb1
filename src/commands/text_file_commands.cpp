#include "commands/handlers.h"

#include "user_files/text_file_save.h"

namespace commands {

// The save dialog waits for the user, so the whole save runs on the blocking pool.
AsyncBody save_text_file(Args& args) {
  auto request = std::make_shared<text_files::SaveTextRequest>();
  request->name = args.text("name");
  request->text = args.text("text");
  request->extension = args.opt_text("extension");
  core::Runtime* runtime = &args.runtime();
  bridge::Shell* shell = &args.shell();
  return [request, runtime, shell]() -> asio::awaitable<core::Json> {
    // Bad names and oversized texts are refused before a dialog asks the user anything.
    text_files::save_dialog(*request);
    auto job = [request, shell] {
      return text_files::save_text_file(
          *request, [shell](const bridge::FileDialogRequest& dialog) { return shell->pick_files(dialog); });
    };
    co_return core::Json(co_await runtime->run_blocking(std::move(job)));
  };
}

}  // namespace commands
