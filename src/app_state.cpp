/*
 * Builds the state the startup check registers: the given host store alongside newly created
 * session, file and prompt managers.
 */
#include "app_state.h"

#include "session/auth_prompts.h"
#include "session/manager.h"
#include "startup.h"
#include "transfer/manager.h"

std::shared_ptr<AppState> make_app_state(std::shared_ptr<HostStore> hosts) {
  auto state = std::make_shared<AppState>();
  state->hosts = std::move(hosts);
  state->sessions = std::make_shared<SessionManager>();
  state->files = std::make_shared<FileManager>();
  state->prompts = std::make_shared<AuthPrompts>();
  return state;
}
