#include "app/helper_main.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "app/app_context.h"
#include "app/dispatch.h"
#include "app/logging.h"
#include "app/run_events.h"
#include "app/setup.h"
#include "log/log.h"
#include "platform/xdg_autostart.h"
#include "shell/gtk/gtk_shell.h"
#include "util/fatal.h"

namespace zorvat {
namespace {

constexpr std::size_t CONTEXT_STACK_BYTES = 8 * 1024 * 1024;

// The context is built on a thread of its own with a stack of a fixed 8 MiB, so that its build
// has the same room whatever stack limit (`ulimit -s`) the session that started the helper gave the
// main thread. The entry waits for it: the shell is built with the whole context.
AppContext build_context_on_large_stack() {
  struct Job {
    std::optional<AppContext> context;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, CONTEXT_STACK_BYTES);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        static_cast<Job*>(data)->context = build_app_context(EMBEDDED_ASSETS);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(failed));
  }
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void helper_main() {
  init_logging();
  log::info(log::helper_target, "zorvat-qes-helper starting");
  // A page or the signer that goes away mid-write must give the writer an error, not end the helper.
  std::signal(SIGPIPE, SIG_IGN);

  auto login_item = platform::autostart_login_item(
      APP_IDENTIFIER, {.name = std::string(PRODUCT_TITLE), .args = {std::string(AUTOSTART_ARG)}});
  const AppContext context = build_context_on_large_stack();
  auto app = shell::GtkShell::create(shell_content(context));
  if (!app) {
    fatal(std::string("error while building Zorvat İmza Aracı: ") + app.error());
  }
  (*app)->add_login_item(std::move(login_item));
  (*app)->set_command_handler([&shell = **app](shell::Invocation& invocation) {
    return dispatch_command(shell, invocation);
  });
  (*app)->set_setup_hook([](shell::Shell& shell) -> std::expected<void, std::string> {
    auto done = setup(shell);
    if (!done) {
      return std::unexpected(to_string(done.error()));
    }
    return {};
  });
  const int code = (*app)->run(on_run_event);
  // The worker thread, the runtime's tasks and any open window end with the process, unwaited.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace zorvat
