#include "app/lib.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/error.h"
#include "core/runtime.h"
#include "commands/desktop_launch.h"
#include "storage/profile_import.h"
#include "session_tools/session_tools.h"
#include "updater/update_state.h"
#include "commands/startup.h"

namespace app {

namespace {

// The fail-safe reveal waits this long for the interface to show the window itself.
constexpr auto kRevealDelay = std::chrono::seconds(1) + std::chrono::nanoseconds(800'000'000);

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(kFatalExitStatus);
}

struct ContextJob {
  ShellBuilder* builder;
  std::shared_ptr<AppContext> context;
  std::string error;
  bool failed = false;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = job->builder->build_context();
    if (!job->context) throw core::Error("no application context");
  } catch (const std::exception& e) {
    job->failed = true;
    job->error = core::err_str(e);
  } catch (...) {
    job->failed = true;
    job->error = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::shared_ptr<AppContext> build_context_on_big_stack(ShellBuilder& builder) {
  ContextJob job{&builder, nullptr, {}, false};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + core::os_error(rc).outermost());
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (job.failed) fatal("tarnwick: creating the generated application context failed: " + job.error);
  return job.context;
}

asio::awaitable<void> reveal_main_window_later(ShellBuilder& builder) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kRevealDelay);
  co_await timer.async_wait(asio::use_awaitable);
  builder.reveal_main_window_if_hidden();
}

}  // namespace

void run(ShellBuilder& builder, std::vector<std::string> args) {
  // Long-lived singletons are leaked on purpose: the process ends with _exit, never by unwinding
  // under running threads.
  auto* managed = new commands::ManagedState();

  builder.register_single_instance([managed, &builder](std::vector<std::string> launch_args, std::string) {
    // The working directory of the second launch is not used.
    desktop_launch::queue_launch_args(*managed, builder.shell(), launch_args);
  });
  builder.register_dialogs();

  managed->queue = std::make_shared<desktop_launch::DesktopLaunchQueue>();
  managed->preview_state = std::make_shared<profile_import::ProfileImportState>();
  managed->tools = std::make_shared<session_tools::SessionToolsState>();
  managed->startup = std::make_shared<startup::StartupState>(storage::StoreDeps{}, builder.ftps_trust());
  managed->updates = std::make_shared<updater::UpdateState>();

  auto* runtime = new core::Runtime();
  builder.register_setup([managed, runtime, &builder, args] {
    // The storage check touches the disk, so it runs on the blocking pool, never on the GTK thread;
    // a get_startup_status that comes first waits on the startup state's lock for it. The launch
    // link goes after it, since raising the window for a saved host needs the store.
    asio::post(runtime->blocking(), [managed, &builder, args] {
      startup::run_startup_check(*managed);
      desktop_launch::queue_launch_args(*managed, builder.shell(), args);
    });
    if (builder.has_main_window())
      asio::co_spawn(runtime->executor(), reveal_main_window_later(builder), asio::detached);
  });
  auto* dispatcher = new commands::Dispatcher(commands::Context{*runtime, *managed, builder.shell()});
  builder.register_invoke_handler(*dispatcher);

  std::shared_ptr<AppContext> context = build_context_on_big_stack(builder);

  try {
    builder.build(std::move(context));
  } catch (const std::exception& e) {
    fatal("error while building Tarnwick: " + core::err_str(e));
  }
  builder.run_event_loop();
  std::abort();  // the event loop ends the process itself
}

}  // namespace app
