// ChildProcess: a program started as a process of its own for the end-to-end tests and the
// benchmarks, with its standard output and (unless it keeps ours) its standard error readable
// line by line, each with a bounded wait, and optionally its standard input writable, so that a
// test can feed it, wait for what it says, signal it and collect its exit code.
//
// Threading: one thread uses a ChildProcess. The destructor kills a child that still runs.
//
// On Windows (child_process_windows.h) the same class runs the child with CreateProcess;
// Signal(SIGTERM), Signal(SIGINT) and Signal(SIGHUP) become the programs' stop request (the named event
// Local\vyr-stop-<pid> that they wait on), Signal(SIGKILL) ends the child with exit code
// 128 + 9, and SIGSTOP and SIGCONT suspend and resume every thread of the child; UnderWine()
// tells a test that needs what only real Windows shows.
#pragma once

#if defined(_WIN32)
#include "child_process_windows.h"
#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vyr::testing {

class ChildProcess {
 public:
  enum class Stream { Out, Err };

  // With `keepError` the child writes to our standard error instead of a pipe: for a child
  // that may report much that nobody reads, which would otherwise fill the pipe and block it.
  explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false,
                        bool keepError = false) {
    int out[2], err[2] = {-1, -1}, in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (!keepError && pipe2(err, O_CLOEXEC) != 0) ||
        (withInput && pipe2(in, O_CLOEXEC) != 0)) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (!keepError) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (withInput) posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (!keepError) close(err[1]);
    if (withInput) close(in[0]);
    fds_[0] = out[0];
    fds_[1] = err[0];
    input_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }

  ~ChildProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    for (int fd : fds_) {
      if (fd >= 0) close(fd);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `text` to the child's standard input.
  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = write(input_, text.data() + done, text.size() - done);
      if (n < 0) throw std::runtime_error("write to child failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // The next line of `stream`, without its line end; nothing at its end or after `timeout`.
  std::optional<std::string> ReadLine(
      Stream stream, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const int i = stream == Stream::Out ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto end = buffers_[i].find('\n');
      if (end != std::string::npos) {
        std::string line = buffers_[i].substr(0, end);
        buffers_[i].erase(0, end + 1);
        return line;
      }
      if (fds_[i] < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{fds_[i], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const auto n = read(fds_[i], chunk, sizeof chunk);
      if (n <= 0) {
        close(fds_[i]);
        fds_[i] = -1;
      } else {
        buffers_[i].append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // Lines of `stream` until one contains `text` (that one included); all of them, or nothing
  // when the stream ended or `timeout` passed first.
  std::optional<std::vector<std::string>> ReadUntil(
      Stream stream, const std::string& text,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto line = ReadLine(stream, left);
      if (!line) return std::nullopt;
      lines.push_back(*line);
      if (line->find(text) != std::string::npos) return lines;
    }
  }

  // Every line left on `stream` until it ends.
  std::vector<std::string> ReadAll(Stream stream) {
    std::vector<std::string> lines;
    while (auto line = ReadLine(stream)) lines.push_back(*line);
    return lines;
  }

  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Whether this runs under Wine, whose pipes show less than Windows' own (see the Windows one).
  static constexpr bool UnderWine() { return false; }
  long Pid() const { return static_cast<long>(pid_); }

  bool IsRunning() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Reaped(status);
      return false;
    }
    return true;
  }

  // Waits for the child to end: its exit code, 128 + the signal that ended it, or nothing
  // when it still runs after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        Reaped(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitCode_;
  }

 private:
  void Reaped(int status) {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int input_ = -1;
  std::string buffers_[2];
  std::optional<int> exitCode_;
};

}  // namespace vyr::testing
#endif
