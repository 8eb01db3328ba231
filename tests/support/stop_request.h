// StopRequest: how the tests' service programs wait to be stopped. On POSIX systems: until
// SIGTERM or SIGINT comes. On Windows, which has no signals from outside: until `stop` (set by
// their handlers) is true or the stop request comes, the named event Local\vyr-stop-<pid> that
// ChildProcess::Signal sets. Made at the program's start, before it says it is ready, so that a
// request that follows that line is never lost.
//
// Threading: the program's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace vyr::testing {

class StopRequest {
 public:
#if defined(_WIN32)
  StopRequest() {
    const std::string name = "Local\\vyr-stop-" + std::to_string(GetCurrentProcessId());
    event_ = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  }
  ~StopRequest() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  void Wait(const std::atomic<bool>& stop) const {
    while (!stop && WaitForSingleObject(event_, 20) != WAIT_OBJECT_0) {
    }
  }
#else
  // SIGTERM and SIGINT are blocked here, before any runtime thread starts (threads inherit the
  // mask), and taken by Wait with sigwait: the request is taken by the main thread whatever the
  // runtime's threads are blocked in, with no handler and no polling loop.
  StopRequest() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void Wait(const std::atomic<bool>& stop) const {
    int taken = 0;
    while (!stop && sigwait(&signals_, &taken) != 0) {
    }
  }
#endif
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
#if defined(_WIN32)
  HANDLE event_ = nullptr;
#else
  sigset_t signals_;
#endif
};

}  // namespace vyr::testing
