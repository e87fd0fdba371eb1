/*
 * Builds the AppState that commands use once storage opens. The constructor rejects any null part
 * with std::invalid_argument, so every registered AppState is whole. make_app_state wraps the
 * opened store with newly constructed managers.
 */
#include "commands/app_state.h"

#include <stdexcept>

#include "session/auth_prompts.h"
#include "session/manager.h"
#include "storage/hosts.h"
#include "transfer/manager.h"

namespace commands {

AppState::AppState(std::shared_ptr<storage::HostStore> hosts_in, std::shared_ptr<session::SessionManager> sessions_in,
                   std::shared_ptr<transfer::FileManager> files_in, std::shared_ptr<session::AuthPrompts> prompts_in)
    : hosts(std::move(hosts_in)),
      sessions(std::move(sessions_in)),
      files(std::move(files_in)),
      prompts(std::move(prompts_in)) {
  // A programming error, not a user's: nothing but the start-up and tests builds one.
  if (!hosts || !sessions || !files || !prompts) throw std::invalid_argument("AppState needs every part");
}

// Only the file manager receives the FTPS trust; the session manager and prompts are
// default-constructed. A null `hosts` still reaches the constructor and makes it throw.
std::shared_ptr<AppState> make_app_state(std::shared_ptr<storage::HostStore> hosts,
                                         std::shared_ptr<const transfer::FtpsTrust> ftps_trust) {
  return std::make_shared<AppState>(std::move(hosts), std::make_shared<session::SessionManager>(),
                                    std::make_shared<transfer::FileManager>(std::move(ftps_trust)),
                                    std::make_shared<session::AuthPrompts>());
}

}  // namespace commands
