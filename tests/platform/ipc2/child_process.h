// ChildProcess: a peer process of a test, started with posix_spawn, with its standard input and
// output on pipes. The test reads the lines the child writes ("R" ready, "H" hanging), and ends
// it by closing its input, or kills it.
//
// Threading: one thread at a time. Lifetime: the destructor kills the child if it still runs
// and reaps it.
#pragma once

#if defined(_WIN32)
// On Windows: the same, over the ChildProcess of the tests' support (CreateProcess); Kill ends
// the child with TerminateProcess.
#include "../../support/child_process_windows.h"

namespace vyr::testing::ipc {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) : child_(args, true, true) {}
  ~ChildProcess() {
    CloseInput();
    if (!child_.Wait(std::chrono::seconds(2))) Kill();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  long Pid() const { return child_.Pid(); }
  std::string ReadLine() {
    return child_.ReadLine(vyr::testing::ChildProcess::Stream::Out).value_or("");
  }
  void CloseInput() { child_.CloseInput(); }
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Wait();
  }
  // Stops every thread of the child (as SIGSTOP does), or lets them go on; true when done.
  bool Stop() { return Try([&] { child_.Signal(SIGSTOP); }); }
  bool Continue() { return Try([&] { child_.Signal(SIGCONT); }); }
  // The child's exit code once it ended (within 20 s).
  std::optional<int> ExitCode() { return child_.Wait(); }

 private:
  template <class F>
  static bool Try(F f) {
    try {
      f();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  vyr::testing::ChildProcess child_;
};

}  // namespace vyr::testing::ipc
#else

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vyr::testing::ipc {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    CloseInput();
    if (pid_ > 0 && !reaped_) {
      // A child that does not end within a while after its input closed is killed.
      for (int i = 0; i < 100 && !TryReap(); ++i) ::usleep(20000);
      if (!reaped_) Kill();
    }
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The next line the child writes, without its newline; empty after 20 s or at its end.
  std::string ReadLine() {
    std::string line;
    for (;;) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return line;
      char c;
      if (::read(stdout_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }

  void CloseInput() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  void Kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }

  // SIGSTOP, and true once every thread of the child stopped: kill returns before they all
  // have, and one still running could answer.
  bool Stop() {
    int status = 0;
    return ::kill(pid_, SIGSTOP) == 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  bool Continue() { return ::kill(pid_, SIGCONT) == 0; }

  // The child's exit code once it ended; nothing when a signal ended it.
  std::optional<int> ExitCode() {
    int status = 0;
    if (reaped_ || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    reaped_ = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  bool TryReap() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace vyr::testing::ipc
#endif
