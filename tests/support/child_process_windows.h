// ChildProcess on Windows (see child_process.h): CreateProcess with pipes for the child's
// standard streams, each read by a thread of its own into a buffer, so that a line can be
// waited for with a bound; and the few POSIX calls the tests use (setenv, unsetenv, mkdtemp).
//
// Threading: one thread uses a ChildProcess; its reader threads touch only the buffers, under
// `mutex_`. The destructor kills a child that still runs and joins the readers.
#pragma once

#include <direct.h>
#include <io.h>
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGHUP
#define SIGHUP 1
#endif
#ifndef SIGSTOP
#define SIGSTOP 19
#endif
#ifndef SIGCONT
#define SIGCONT 18
#endif

inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}

namespace vyr::testing {

class ChildProcess {
 public:
  enum class Stream { Out, Err };

  explicit ChildProcess(const std::vector<std::string>& argv, bool withInput = false,
                        bool keepError = false) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out[2] = {nullptr, nullptr}, err[2] = {nullptr, nullptr}, in[2] = {nullptr, nullptr};
    const auto pipe = [&](HANDLE (&ends)[2], int ours) {
      if (!CreatePipe(&ends[0], &ends[1], &inherit, 0)) throw std::runtime_error("pipe failed");
      SetHandleInformation(ends[ours], HANDLE_FLAG_INHERIT, 0);
    };
    pipe(out, 0);
    if (!keepError) pipe(err, 0);
    if (withInput) pipe(in, 1);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out[1];
    startup.hStdError = keepError ? GetStdHandle(STD_ERROR_HANDLE) : err[1];
    startup.hStdInput = withInput ? in[0] : GetStdHandle(STD_INPUT_HANDLE);
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + Quote(a);
    PROCESS_INFORMATION info{};
    // Wine, loaded by several test programs at once, now and then loses a new process while
    // it starts it, before any of the program's code runs, and reports ERROR_INTERNAL_ERROR.
    // That is the emulator's start-up, not what is under test, so it is tried again, a few
    // times at most; any other failure is the test's.
    constexpr int kStartAttempts = 3;
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) {
      started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &info);
      error = started ? 0 : GetLastError();
      if (error != ERROR_INTERNAL_ERROR) break;
      std::fprintf(stderr, "ChildProcess: %s was lost while starting (error %lu), try %d of %d\n",
                   argv[0].c_str(), static_cast<unsigned long>(error), attempt + 1,
                   kStartAttempts);
    }
    CloseHandle(out[1]);
    if (!keepError) CloseHandle(err[1]);
    if (withInput) CloseHandle(in[0]);
    input_ = withInput ? in[1] : nullptr;
    ended_[1] = keepError;
    if (!started) {
      CloseHandle(out[0]);
      if (!keepError) CloseHandle(err[0]);
      CloseInput();
      throw std::runtime_error("cannot start " + argv[0] + " (error " +
                               std::to_string(error) + ")");
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    StartReader(0, out[0]);
    if (!keepError) StartReader(1, err[0]);
  }

  ~ChildProcess() {
    CloseInput();
    if (process_ != nullptr) {
      TerminateProcess(process_, 128 + SIGKILL);
      WaitForSingleObject(process_, 10000);
      CloseHandle(process_);
    }
    for (auto& reader : readers_) {
      if (reader.joinable()) reader.join();
    }
    if (stopRequest_ != nullptr) CloseHandle(stopRequest_);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD n = 0;
      if (!WriteFile(input_, text.data() + done, static_cast<DWORD>(text.size() - done), &n,
                     nullptr)) {
        throw std::runtime_error("write to child failed");
      }
      done += n;
    }
  }
  void CloseInput() {
    if (input_ != nullptr) CloseHandle(input_);
    input_ = nullptr;
  }

  // The next line of `stream`, without its line end (\r\n or \n); nothing at its end or after
  // `timeout`.
  std::optional<std::string> ReadLine(
      Stream stream, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const int i = stream == Stream::Out ? 0 : 1;
    std::unique_lock lock(mutex_);
    std::string& buffer = buffers_[i];
    std::size_t end = std::string::npos;
    changed_.wait_for(lock, timeout, [&] {
      end = buffer.find('\n');
      return end != std::string::npos || ended_[i];
    });
    if (end == std::string::npos) return std::nullopt;
    std::string line = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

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

  std::vector<std::string> ReadAll(Stream stream) {
    std::vector<std::string> lines;
    while (auto line = ReadLine(stream)) lines.push_back(*line);
    return lines;
  }

  // SIGTERM, SIGINT, SIGHUP: the stop request; SIGKILL: ended at once; SIGSTOP and SIGCONT:
  // every thread of the child suspended or resumed; others: not available.
  void Signal(int signal) {
    if (process_ == nullptr) return;
    if (signal == SIGKILL) {
      TerminateProcess(process_, 128 + SIGKILL);
    } else if (signal == SIGSTOP || signal == SIGCONT) {
      if (!SuspendOrResume(signal == SIGSTOP ? "NtSuspendProcess" : "NtResumeProcess")) {
        throw std::runtime_error("cannot suspend or resume the child");
      }
    } else if (signal == SIGTERM || signal == SIGINT || signal == SIGHUP) {
      // Kept open until the child is gone: a child that makes its event only later still
      // finds it set.
      if (stopRequest_ == nullptr) {
        const std::string name = "Local\\vyr-stop-" + std::to_string(pid_);
        stopRequest_ = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
      }
      if (stopRequest_ != nullptr) SetEvent(stopRequest_);
    } else {
      throw std::logic_error("signal " + std::to_string(signal) + " is not available on Windows");
    }
  }
  long Pid() const { return static_cast<long>(pid_); }
  // Wine runs every process as one user and does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE.
  static bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }

  bool IsRunning() { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (process_ != nullptr) {
      if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
      }
      DWORD code = 0;
      GetExitCodeProcess(process_, &code);
      exitCode_ = static_cast<int>(code);
      CloseHandle(process_);
      process_ = nullptr;
    }
    return exitCode_;
  }

 private:
  // The system's own suspension of a whole process (every thread at once, as SIGSTOP), which no
  // documented function offers; suspending thread by thread misses threads made meanwhile.
  bool SuspendOrResume(const char* function) {
    using Call = LONG(NTAPI*)(HANDLE);
    const auto call = reinterpret_cast<Call>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), function)));
    return call != nullptr && call(process_) == 0;
  }

  static std::string Quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    std::size_t slashes = 0;
    for (const char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      quoted.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
      slashes = 0;
      quoted += c;
    }
    quoted.append(slashes * 2, '\\');
    return quoted + "\"";
  }

  void StartReader(int i, HANDLE from) {
    readers_[i] = std::thread([this, i, from] {
      char chunk[65536];
      DWORD n = 0;
      while (ReadFile(from, chunk, sizeof chunk, &n, nullptr) && n > 0) {
        std::lock_guard lock(mutex_);
        buffers_[i].append(chunk, n);
        changed_.notify_all();
      }
      CloseHandle(from);
      std::lock_guard lock(mutex_);
      ended_[i] = true;
      changed_.notify_all();
    });
  }

  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
  HANDLE input_ = nullptr;
  HANDLE stopRequest_ = nullptr;  // the child's stop request, once asked for
  std::optional<int> exitCode_;
  std::thread readers_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffers_[2];            // guarded by mutex_
  bool ended_[2] = {false, false};    // guarded by mutex_; true for a stream we do not read
};

}  // namespace vyr::testing
