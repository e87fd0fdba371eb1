/*
 * Command handlers for remote file browsing, transfers and remote text editing. Each public
 * handler decodes its arguments into copies and returns a body that does the work when the
 * dispatcher runs it. Connecting either opens an SFTP channel on a live terminal's SSH connection
 * or resolves a connect config and opens FTP or SSH-plus-SFTP. The new driver is registered with
 * the shared FileManager, whose connection id the later commands name. Listings, transfers and
 * text saves all go through that FileManager, which also holds the stop handles, the transfer
 * tasks and the edit lock.
 */
#include "commands/handlers.h"

#include <functional>
#include <limits>
#include <memory>

#include "core/error.h"
#include "models/files.h"
#include "models/hosts.h"
#include "models/services.h"
#include "session/auth_prompts.h"
#include "session/manager.h"
#include "session/ssh_client.h"
#include "ssh/route_connect.h"
#include "models/ssh_preferences.h"
#include "models/connect_config.h"
#include "storage/hosts.h"
#include "transfer/ftp_driver.h"
#include "transfer/manager.h"
#include "transfer/sftp.h"
#include "transfer/sftp_edit.h"

namespace commands {

namespace {
constexpr const char* kNeedConnectTarget = "Either hostId, quickConfig, or sshSessionId must be provided";
}  // namespace

namespace {

// A driver that has answered its home directory, not yet registered.
using OpenedConnection = std::pair<std::shared_ptr<transfer::RemoteFileOps>, std::string>;

// Starts the SFTP driver on an already authenticated SSH connection, then asks it for the
// directory to show first; both waits must finish before anything is registered.
asio::awaitable<OpenedConnection> open_sftp(core::Runtime& runtime, std::shared_ptr<ssh::SshConnection> connection) {
  auto starting = transfer::SftpDriver::from_ssh_handle(runtime, std::move(connection));
  std::shared_ptr<transfer::RemoteFileOps> driver = co_await std::move(starting);
  auto asking = transfer::FileManager::initial_directory(*driver);
  std::string initial = co_await std::move(asking);
  co_return OpenedConnection{std::move(driver), std::move(initial)};
}

// The FTP counterpart of open_sftp: it connects with the resolved config and the FTPS trust
// settings, then asks for the first directory.
asio::awaitable<OpenedConnection> open_ftp(core::Runtime& runtime, models::ResolvedConnectConfig config,
                                           std::shared_ptr<const transfer::FtpsTrust> trust) {
  auto connecting = transfer::ftp_connect(runtime, std::move(config), std::move(trust));
  std::shared_ptr<transfer::RemoteFileOps> driver = co_await std::move(connecting);
  auto asking = transfer::FileManager::initial_directory(*driver);
  std::string initial = co_await std::move(asking);
  co_return OpenedConnection{std::move(driver), std::move(initial)};
}

asio::awaitable<OpenedConnection> open_from_config(core::Runtime& runtime, models::ResolvedConnectConfig config,
                                                   std::shared_ptr<storage::HostStore> store,
                                                   std::shared_ptr<session::AuthPromptContext> prompts,
                                                   std::shared_ptr<const transfer::FtpsTrust> trust) {
  // Every protocol other than Ssh takes the FTP path, so any new non-SSH protocol lands there too.
  if (config.protocol != models::HostProtocol::Ssh) {
    auto opening = open_ftp(runtime, std::move(config), std::move(trust));
    co_return co_await std::move(opening);
  }
  // The empty braces and null pointer are passed through to connect_ssh_route as given; the stored
  // hosts and the window's prompts serve its connection and authentication.
  auto connecting = ssh::connect_ssh_route(std::move(config), std::move(store), {}, std::move(prompts), nullptr);
  auto connection = co_await std::move(connecting);
  auto opening = open_sftp(runtime, std::move(connection));
  co_return co_await std::move(opening);
}

// The decoded arguments of connect_remote_files, copied into the body. The runtime and shell are
// raw pointers, so they must outlive the command.
struct ConnectFilesCall {
  std::shared_ptr<commands::AppState> state;
  std::optional<std::string> host_id;
  std::optional<models::QuickConnectConfig> quick_config;
  std::optional<std::string> ssh_session_id;
  std::optional<std::string> auth_attempt_id;
  core::Runtime* runtime = nullptr;
  bridge::Shell* shell = nullptr;
  std::string window;
};

// Picks the way to connect, runs it, and registers the driver only after it has answered its first
// directory. It then stamps the host's last-connected time and answers with the connection id and
// that directory.
asio::awaitable<core::Json> run_connect_remote_files(ConnectFilesCall call) {
  // Parsed before anything connects, so a malformed attempt id fails the command early.
  auto attempt = parse_attempt_id(call.auth_attempt_id);
  const auto& state = call.state;
  transfer::FileManager& files = *state->files;
  auto prompts = session::AuthPromptContext::for_window(state->prompts, *call.shell, call.window);
  core::Runtime* runtime = call.runtime;

  std::function<asio::awaitable<OpenedConnection>()> operation;
  std::optional<std::string> touch;
  // A session id with no live session, or a session without an SSH connection, does not fail here;
  // control falls through to hostId or quickConfig.
  if (call.ssh_session_id) {
    auto live = state->sessions->get_ssh_session(*call.ssh_session_id, call.host_id, call.quick_config);
    std::shared_ptr<ssh::SshConnection> connection = live ? session::ssh_connection(*live) : nullptr;
    if (connection) {
      // A new channel on the terminal's own connection: nothing is connected or authenticated.
      operation = [runtime, connection] { return open_sftp(*runtime, connection); };
      touch = live->host_id;
    }
  }
  if (!operation) {
    // Shared so that each copy of the operation lambda reads the one resolved config;
    // open_from_config takes a fresh copy of it on every call.
    auto config = std::make_shared<models::ResolvedConnectConfig>();
    if (call.host_id) {
      auto store = state->hosts;
      auto id = *call.host_id;
      // Resolving a host reads the store, so it runs through run_blocking rather than on the
      // coroutine's thread.
      auto resolve = [store, id] { return store->resolve_connect_config(id); };
      *config = co_await runtime->run_blocking(std::move(resolve));
      touch = call.host_id;
    } else if (call.quick_config) {
      *config = models::from_quick_config(*call.quick_config);
    } else {
      // Reached when there is no usable live session and neither hostId nor quickConfig was sent;
      // this check happens only when the body runs, not while decoding.
      throw core::Error(kNeedConnectTarget);
    }
    auto store = state->hosts;
    auto trust = files.ftps_trust();
    operation = [runtime, config, store, prompts, trust] {
      return open_from_config(*runtime, *config, store, prompts, trust);
    };
  }

  OpenedConnection opened;
  std::optional<std::string> failure;
  try {
    // With an attempt id, the operation runs under the window's prompt context for that attempt
    // instead of being called directly.
    if (attempt) {
      auto running = prompts->run_attempt<OpenedConnection>(*attempt, operation);
      opened = co_await std::move(running);
    } else {
      auto running = operation();
      opened = co_await std::move(running);
    }
  } catch (const core::Error& e) {
    // A host-key question is read by the interface as it is; any other failure keeps its causes
    // (the server's reply, the certificate error) after the step that failed.
    bool challenge = e.is(ssh::kChallengeKind) || e.outermost().rfind(ssh::kChallengePrefix, 0) == 0;
    failure = challenge ? e.outermost() : e.joined(": ");
  } catch (const std::exception& e) {
    failure = core::err_str(e);
  }
  // The failure is thrown after the try block as a fresh core::Error holding only the chosen text,
  // so the dispatcher's own error formatting sees a single message.
  if (failure) throw core::Error(*failure);

  // Registration happens only after success, so a failed connect leaves no entry behind.
  std::string conn_id = files.add_connection(std::move(opened.first));
  if (touch) {
    auto store = state->hosts;
    auto id = *touch;
    // A failed timestamp write is swallowed: the connection is already registered and must still
    // be answered.
    auto touching = [store, id] {
      try {
        store->touch_last_connected(id);
      } catch (...) {
      }
    };
    co_await runtime->run_blocking(std::move(touching));
  }
  co_return models::to_json(models::RemoteConnectResult{conn_id, opened.second});
}

}  // namespace

// Only decodes; whether a connect target is present is checked later, in the body.
AsyncBody connect_remote_files(Args& args) {
  ConnectFilesCall call;
  call.state = args.state();
  call.host_id = args.opt_text("hostId");
  call.quick_config = args.opt_record("quickConfig", models::read_quick_connect_config);
  call.ssh_session_id = args.opt_text("sshSessionId");
  call.auth_attempt_id = args.opt_text("authAttemptId");
  call.runtime = &args.runtime();
  call.shell = &args.shell();
  call.window = args.window();
  return [call]() { return run_connect_remote_files(call); };
}

SyncBody disconnect_remote_files(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  return [state, conn_id]() -> core::Json {
    state->files->disconnect(conn_id);
    return nullptr;
  };
}

AsyncBody list_remote_dir(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  // The page's id for the listing, which cancel_remote_listing names to stop it.
  auto listing_id = args.opt_text("listingId");
  // The connection is looked up before the stop handle is registered, so an unknown connId fails
  // without leaving a listing open.
  return [state, conn_id, path, listing_id]() -> asio::awaitable<core::Json> {
    auto connection = state->files->get_conn(conn_id);
    state->files->release_freed_memory();
    std::shared_ptr<transfer::ListingStop> stop;
    if (listing_id) stop = state->files->begin_listing(*listing_id);
    std::vector<models::FileEntry> entries;
    try {
      auto listing = connection->list_dir_with_stop(path, stop);
      entries = co_await std::move(listing);
    } catch (...) {
      // The listing is always unregistered, on failure here and on success below, so
      // cancel_remote_listing never finds a stale id.
      if (listing_id) state->files->end_listing(*listing_id);
      // A listing stopped at its limits held as much as a large one.
      state->files->note_listing(std::numeric_limits<std::size_t>::max());
      throw;
    }
    if (listing_id) state->files->end_listing(*listing_id);
    // The number of entries is what note_listing is told about each finished listing.
    state->files->note_listing(entries.size());
    // Answers with pre-written JSON text built from the entries.
    co_return core::written_json(models::listing_json_text(entries));
  };
}

SyncBody cancel_remote_listing(Args& args) {
  auto state = args.state();
  auto listing_id = args.text("listingId");
  return [state, listing_id]() -> core::Json {
    state->files->cancel_listing(listing_id);
    return nullptr;
  };
}

namespace {

// The body of a command that runs one operation on a registered connection and answers null. The
// connection is looked up when the body runs; the handle is held until the operation ends.
AsyncBody connection_call(std::shared_ptr<commands::AppState> state, std::string conn_id,
                          std::function<asio::awaitable<void>(transfer::RemoteFileOps&)> operation) {
  // The shared pointer to the connection lives in the coroutine frame, so the driver stays alive
  // across the await even if the connection is disconnected meanwhile.
  return [state, conn_id, operation]() -> asio::awaitable<core::Json> {
    auto connection = state->files->get_conn(conn_id);
    auto running = operation(*connection);
    co_await std::move(running);
    co_return nullptr;
  };
}

}  // namespace

AsyncBody remote_mkdir(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  return connection_call(state, conn_id, [path](transfer::RemoteFileOps& c) { return c.mkdir(path); });
}

AsyncBody remote_rename(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto old_path = args.text("oldPath");
  auto new_path = args.text("newPath");
  return connection_call(state, conn_id,
                         [old_path, new_path](transfer::RemoteFileOps& c) { return c.rename(old_path, new_path); });
}

AsyncBody remote_delete(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  auto is_dir = args.boolean("isDir");
  return connection_call(state, conn_id, [path, is_dir](transfer::RemoteFileOps& c) { return c.remove(path, is_dir); });
}

AsyncBody remote_chmod(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  // Decoded as an unsigned 32-bit value and passed to the driver unchanged.
  auto mode = args.u32("mode");
  return connection_call(state, conn_id, [path, mode](transfer::RemoteFileOps& c) { return c.chmod(path, mode); });
}

AsyncBody start_transfer(Args& args) {
  // The asynchronous form every such table entry has; the dispatcher tries start_transfer_now
  // first, and it always answers.
  auto answer = start_transfer_now(args);
  // start_transfer_now always returns a value, so value_or never reaches its fallback. The
  // transfer has already started while decoding, and the body only hands on that answer.
  return [answer]() -> asio::awaitable<core::Json> { co_return answer.value_or(nullptr); };
}

std::optional<core::Json> start_transfer_now(Args& args) {
  // Registering the task and spawning it wait for nothing, so the call is answered where it
  // arrived: a batch of small files pays no trip to a runtime thread and back for each one.
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto task_id = args.text("taskId");
  // The unary plus turns the captureless lambda into a plain function pointer for record.
  auto direction = args.record("direction", +[](const core::Json& v) { return models::kTransferDirection.read(v); });
  auto local_path = args.text("localPath");
  auto remote_path = args.text("remotePath");
  auto on_progress = args.channel("onProgress");
  // Started on the runtime's executor, not awaited here; progress reaches the page through the
  // onProgress channel.
  state->files->start_transfer(args.runtime().executor(), conn_id, task_id, direction, local_path, remote_path,
                               on_progress);
  // The answer is null; the outcome of the transfer itself comes later through the channel.
  return core::Json(nullptr);
}

SyncBody cancel_transfer(Args& args) {
  auto state = args.state();
  auto task_id = args.text("taskId");
  return [state, task_id]() -> core::Json {
    state->files->cancel_transfer(task_id);
    return nullptr;
  };
}

namespace {

// The text commands answer with a RemoteTextError object, never a message string.
[[noreturn]] void fail_remote_text(const std::exception_ptr& failure) {
  // Never returns: every exception becomes a CommandFailure whose JSON value the dispatcher sends
  // as it is. A RemoteTextFailure keeps its own error. Other standard exceptions go through
  // text_io_error. Anything else becomes an Io error with the message "unknown error".
  try {
    std::rethrow_exception(failure);
  } catch (const transfer::RemoteTextFailure& f) {
    throw CommandFailure(models::to_json(f.error));
  } catch (const std::exception& e) {
    throw CommandFailure(models::to_json(transfer::text_io_error(e)));
  } catch (...) {
    throw CommandFailure(models::to_json(models::RemoteTextError{models::RemoteTextErrorCode::Io, {}, "unknown error"}));
  }
}

std::shared_ptr<transfer::RemoteFileOps> text_connection(const commands::AppState& state, const std::string& conn_id) {
  try {
    // Only a core::Error from the lookup becomes the Disconnected error; any other exception
    // passes through unchanged.
    return state.files->get_conn(conn_id);
  } catch (const core::Error&) {
    throw CommandFailure(
        models::to_json(models::RemoteTextError{models::RemoteTextErrorCode::Disconnected, {}, {}}));
  }
}

}  // namespace

AsyncBody read_remote_text(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  return [state, conn_id, path]() -> asio::awaitable<core::Json> {
    auto connection = text_connection(*state, conn_id);
    std::exception_ptr failure;
    try {
      auto reading = connection->read_text(path);
      co_return models::to_json(co_await std::move(reading));
    } catch (...) {
      failure = std::current_exception();
    }
    // Reached only after a failure, since success has already returned above, and fail_remote_text
    // always throws.
    fail_remote_text(failure);
  };
}

AsyncBody save_remote_text(Args& args) {
  auto state = args.state();
  auto conn_id = args.text("connId");
  auto path = args.text("path");
  auto revision = args.text("revision");
  auto text = args.text("text");
  auto encoding = args.opt_record("encoding", models::read_remote_text_encoding);
  return [state, conn_id, path, revision, text, encoding]() -> asio::awaitable<core::Json> {
    // Saves of every connection run one at a time, in the order they asked.
    auto acquiring = state->files->edit_lock().acquire();
    // The lock is taken before the connection lookup, so a connection dropped while the save was
    // waiting is reported as Disconnected. The permit is released when the coroutine ends, on
    // success or failure.
    auto permit = co_await std::move(acquiring);
    auto connection = text_connection(*state, conn_id);
    std::exception_ptr failure;
    try {
      auto saving = connection->save_text(path, revision, text, encoding);
      co_return models::to_json(co_await std::move(saving));
    } catch (...) {
      failure = std::current_exception();
    }
    fail_remote_text(failure);
  };
}

}  // namespace commands
