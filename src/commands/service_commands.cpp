#include "commands/handlers.h"

#include "commands/unavailable.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "ssh_preferences.h"

namespace commands {

AsyncBody check_for_update(Args& args) {
  return unavailable_async(args);
}

AsyncBody download_and_launch_update(Args& args) {
  [[maybe_unused]] auto url = args.text("url");
  auto expected_sha256 = args.opt_text("expectedSha256");
  [[maybe_unused]] auto on_progress = args.channel("onProgress");
  return unavailable_async(args);
}

AsyncBody ai_chat_completion(Args& args) {
  [[maybe_unused]] auto base_url = args.text("baseUrl");
  [[maybe_unused]] auto api_key = args.text("apiKey");
  [[maybe_unused]] auto model = args.text("model");
  [[maybe_unused]] auto messages = args.record("messages", models::read_ai_chat_messages);
  return unavailable_async(args);
}

}  // namespace commands
