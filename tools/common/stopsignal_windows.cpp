// StopSignal on Windows: a manual-reset event, raised by the console's control events.
#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

#include "stopsignal.h"

namespace vyr::tools {
namespace {

// The signal that the handler raises; cleared before that signal is destroyed.
std::atomic<StopSignal*> installed{nullptr};

BOOL WINAPI OnControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (StopSignal* signal = installed.load()) {
        signal->Raise();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

StopSignal::StopSignal() {
  const std::wstring name = L"Local\\vyr-stop-" + std::to_wstring(GetCurrentProcessId());
  event_ = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  if (event_ == nullptr) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CreateEvent");
  }
}

StopSignal::~StopSignal() {
  StopSignal* self = this;
  installed.compare_exchange_strong(self, nullptr);
  CloseHandle(event_);
}

bool StopSignal::IsRaised() const {
  if (raised_.load()) return true;
  // Set by another process's stop request.
  if (WaitForSingleObject(event_, 0) == WAIT_OBJECT_0) raised_.store(true);
  return raised_.load();
}

void StopSignal::Raise() {
  raised_.store(true);
  SetEvent(event_);
}

bool StopSignal::WaitFor(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (IsRaised()) return true;
    // Rounded up, as on POSIX; a wait the timer ends a moment early is taken up again.
    const auto ms =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (ms <= 0) return IsRaised();
    // INFINITE is the largest DWORD; a longer wait is cut to just below it.
    const DWORD wait =
        ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    WaitForSingleObject(event_, wait);
  }
}

void StopSignal::InstallHandlers(StopSignal& signal) {
  installed.store(&signal);
  SetConsoleCtrlHandler(OnControl, TRUE);
}

}  // namespace vyr::tools
