// Module pinning and the end of the process on Windows.
#include "lifetime.h"

#include <windows.h>

namespace vyr::proglibs::ipc2 {

namespace {
using ShutdownInProgress = BOOLEAN(WINAPI*)();
}  // namespace

void KeepLoaded(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     static_cast<LPCWSTR>(address), &module);
}

bool ProcessIsEnding() {
  // ntdll's own answer: true once ExitProcess began unloading the modules.
  static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return inProgress != nullptr && inProgress() != 0;
}

}  // namespace vyr::proglibs::ipc2
