#include "support/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/run_command.h"
#include "util/unique_fd.h"

extern char** environ;

namespace zorvat::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a session may take to come up.
constexpr auto start_limit = 60s;

pid_t spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const auto& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  return pid;
}

// Asks the program to end and reaps it; one still running after `stop_limit` is killed.
void stop(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  kill(pid, SIGTERM);
  // glibc declares pidfd_open without C linkage for C++, so the call goes through syscall.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (ended.get() < 0 || !readable_by(ended.get(), Clock::now() + stop_limit)) {
    kill(pid, SIGKILL);
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

pid_t start_window_manager(const std::string& display) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const pid_t pid = spawn({"metacity", "--display", display}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

XSession::XSession() {
  const auto give_up = Clock::now() + start_limit;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's descriptor 3 is the pipe's writing end; Xvfb writes its display number there.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // What it says goes to a file of no folder's, so that a server that did not start can say why.
  const UniqueFd log(memfd_create("Xvfb.log", MFD_CLOEXEC));
  if (log.get() >= 0) {
    posix_spawn_file_actions_adddup2(&actions, log.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Autorepeat would double keys that a busy machine holds down a little too long. Without -noreset the
  // server starts over whenever its last client leaves (the first poll below, before the window
  // manager is there), and a client that connects meanwhile can be left unanswered.
  xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset", "-ardelay",
                 "60000", "-arinterval", "60000"},
                &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  const auto number = read_line(pipe_fds[0], give_up);
  close(pipe_fds[0]);
  if (xvfb_ < 0) {
    error_ = "Xvfb could not be started";
    return;
  }
  if (!number || number->empty()) {
    ::lseek(log.get(), 0, SEEK_SET);
    const std::string said = read_to_end(log.get(), Clock::now()).value_or("");
    error_ = "Xvfb did not start: " + said.substr(said.size() - std::min<std::size_t>(said.size(), 2000));
    return;
  }
  display_ = ":" + *number;
  setenv("DISPLAY", display_.c_str(), 1);
  // No session bus here; GTK, WebKit and metacity must not try to reach one, nor have GLib
  // autolaunch a bus daemon for the display that would outlive the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zorvat-test-bus", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("NO_AT_BRIDGE", "1", 1);

  // The window manager owns the screen once it has selected substructure redirection on the root.
  // One that ends before it gets there (seen now and then on a loaded machine) is started again, a
  // few times at most, and the error tells an ended window manager from a slow one.
  int starts = 0;
  const std::vector<std::string> query{"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"};
  while (run_program(query, query_limit).find("window id") == std::string::npos) {
    int status = 0;
    if (window_manager_ < 0 || waitpid(window_manager_, &status, WNOHANG) == window_manager_) {
      if (starts == 3) {
        error_ = "metacity exited at start " + std::to_string(starts) + " times on " + display_;
        window_manager_ = -1;
        return;
      }
      ++starts;
      window_manager_ = start_window_manager(display_);
    }
    if (Clock::now() > give_up) {
      error_ = "metacity did not start on " + display_;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
}

XSession::~XSession() {
  stop(window_manager_);
  stop(xvfb_);
  unsetenv("DISPLAY");
}

}  // namespace zorvat::testing
