// WaitForStop: how the tests' service programs wait to be stopped: until `stop` (set by their
// SIGTERM or SIGINT handler) is true or, on Windows, which has no signals from outside, until
// the stop request comes: the named event Local\vyr-stop-<pid> that ChildProcess::Signal sets.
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

inline void WaitForStop(const std::atomic<bool>& stop) {
#if defined(_WIN32)
  const std::string name = "Local\\vyr-stop-" + std::to_string(GetCurrentProcessId());
  const HANDLE request = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  while (!stop && WaitForSingleObject(request, 20) != WAIT_OBJECT_0) {
  }
  if (request != nullptr) CloseHandle(request);
#else
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
#endif
}

}  // namespace vyr::testing
