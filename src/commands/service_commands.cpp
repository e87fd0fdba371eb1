/*
 * Handlers for update checks and downloads and for the AI chat assistant's completions and stored
 * keys. Update handlers fetch the shared update state while decoding, so a stopped update service
 * fails before any body runs. check_for_update records what it offered in that state, and
 * download_and_launch_update vets its url against that record.
 */
#include "commands/handlers.h"

#include "ai_assistant/chat_completion.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "models/ssh_preferences.h"
#include "core/text.h"
#include "net/url.h"
#include "updater/installer_download.h"
#include "updater/update_check.h"
#include "updater/update_state.h"
#include "storage/hosts.h"

namespace commands {

namespace {

// A null state means the service is not running; this throws while decoding, before the dispatcher
// checks the window.
std::shared_ptr<updater::UpdateState> update_state(Args& args) {
  auto state = args.managed().updates;
  if (!state) throw core::Error("The update service is not running");
  return state;
}

// Only the source's trust setting is carried into the client options; every other option keeps its
// default.
net::ClientOptions client_for(const updater::UpdateSource& source) {
  net::ClientOptions client;
  client.trust = source.trust;
  return client;
}

}  // namespace

AsyncBody check_for_update(Args& args) {
  auto state = update_state(args);
  return [state]() -> asio::awaitable<core::Json> {
    updater::UpdateSource source = state->source();
    auto check = updater::check_for_update(source.manifest_url, client_for(source));
    models::UpdateCheckResult result = co_await std::move(check);
    // The next download may only fetch what this check offered.
    std::optional<updater::OfferedInstaller> offer;
    // When the check offers no download, an empty offer is remembered, so any later download finds
    // nothing offered to vet against.
    if (result.download_url) offer = updater::OfferedInstaller{*result.download_url, result.sha256};
    state->remember(std::move(offer));
    co_return models::to_json(result);
  };
}

AsyncBody download_and_launch_update(Args& args) {
  auto url = args.text("url");
  auto expected_sha256 = args.opt_text("expectedSha256");
  auto on_progress = args.channel("onProgress");
  auto state = update_state(args);
  core::Runtime* runtime = &args.runtime();
  return [state, runtime, url, expected_sha256, on_progress]() -> asio::awaitable<core::Json> {
    updater::UpdateSource source = state->source();
    // Called only for its check; the parsed result is not used.
    net::parse_https_url(url);
    // The download must match what the last check offered; the digest it returns is the one the
    // download is verified against.
    std::string digest = updater::vet_download(state->offered(), url, expected_sha256);
    updater::DownloadOptions options;
    options.client = client_for(source);
    // An empty source folder falls back to the platform downloads folder.
    options.folder = source.folder.empty() ? updater::downloads_folder() : source.folder;
    if (source.launch) options.launch = source.launch;
    options.progress = [on_progress](const models::UpdateDownloadProgress& p) { on_progress.send(models::to_json(p)); };
    // The url is trimmed for the download itself, after it has been checked untrimmed above.
    auto download = updater::download_and_launch(*runtime, std::string(core::trim(url)), digest, std::move(options));
    std::string path = co_await std::move(download);
    co_return core::Json(path);
  };
}

AsyncBody ai_chat_completion(Args& args) {
  ai_assistant::ChatRequest request;
  request.base_url = args.text("baseUrl");
  request.api_key = core::SecretString(args.text("apiKey"));
  request.model = args.text("model");
  request.messages = args.record("messages", models::read_ai_chat_messages);
  auto provider_id = args.opt_text("providerId");
  // The stored key is looked up only when the page sends none; the page never sees it.
  std::shared_ptr<storage::HostStore> store;
  // A key of only whitespace counts as absent. The store is captured only when a provider id is
  // also present, and a null store is what skips the lookup in the body.
  if (provider_id && core::trim(request.api_key.str()).empty()) store = args.state()->hosts;
  core::Runtime* runtime = &args.runtime();
  return [request = std::move(request), provider_id, store, runtime]() mutable -> asio::awaitable<core::Json> {
    if (store) {
      auto read = [store, id = *provider_id] { return store->read_ai_api_key(id); };
      std::optional<core::SecretString> stored = co_await runtime->run_blocking(std::move(read));
      // When nothing is stored, the request keeps the empty key it was sent with.
      if (stored) request.api_key = std::move(*stored);
    }
    auto call = ai_assistant::chat_completion(std::move(request), ai_assistant::client_options());
    models::AiChatReply reply = co_await std::move(call);
    co_return models::to_json(reply);
  };
}

SyncBody set_ai_api_key(Args& args) {
  auto provider_id = args.text("providerId");
  // The key is wrapped as a SecretString while decoding and shared into the body, which hands its
  // text to the store.
  auto api_key = std::make_shared<core::SecretString>(args.text("apiKey"));
  auto store = args.state()->hosts;
  return [store, provider_id, api_key] {
    store->save_ai_api_key(provider_id, api_key->str());
    return core::Json(nullptr);
  };
}

SyncBody clear_ai_api_key(Args& args) {
  auto provider_id = args.text("providerId");
  auto store = args.state()->hosts;
  return [store, provider_id] {
    store->clear_ai_api_key(provider_id);
    return core::Json(nullptr);
  };
}

}  // namespace commands
