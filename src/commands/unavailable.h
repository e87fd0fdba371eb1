#pragma once
// The body of a command whose subsystem has not been built into this version yet: a plain error.
#include "commands/dispatcher.h"
#include "core/error.h"

namespace commands {

inline SyncBody unavailable_sync(Args& args) {
  return [name = args.command()]() -> core::Json { throw core::Error(name + " is not available in this version"); };
}

inline AsyncBody unavailable_async(Args& args) {
  return [name = args.command()]() -> asio::awaitable<core::Json> {
    throw core::Error(name + " is not available in this version");
    co_return core::Json();
  };
}

}  // namespace commands
