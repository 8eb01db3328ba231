// StopRequest: how the tests' service programs wait to be stopped: until `stop` (set by their
// SIGTERM or SIGINT handler) is true or, on Windows, which has no signals from outside, until
// the stop request comes: the named event Local\vyr-stop-<pid> that ChildProcess::Signal sets.
// Made at the program's start, before it says it is ready, so that a request that follows
// that line is never lost.
//
// Threading: the program's main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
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
  StopRequest() = default;
  void Wait(const std::atomic<bool>& stop) const {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
#endif
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;

 private:
#if defined(_WIN32)
  HANDLE event_ = nullptr;
#endif
};

}  // namespace vyr::testing
