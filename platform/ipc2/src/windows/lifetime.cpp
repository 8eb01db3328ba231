// Module pinning and the end of the process on Windows.
#include "transport/lifetime.h"

#include <windows.h>

namespace vyr::proglibs::ipc2 {

namespace {

using ShutdownInProgress = BOOLEAN(WINAPI*)();

// ntdll's own answer: true once ExitProcess began unloading the modules. Looked up when this
// library is loaded, never lazily: a function-local static's first use takes the C++ runtime's
// process-wide lock for static initialisation, and at exit a thread that ExitProcess stopped
// may hold that lock for good.
const ShutdownInProgress inProgress = reinterpret_cast<ShutdownInProgress>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"),
                                           "RtlDllShutdownInProgress")));

}  // namespace

void KeepLoaded(const void* address) {
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     static_cast<LPCWSTR>(address), &module);
}

bool ProcessIsEnding() { return inProgress != nullptr && inProgress() != 0; }

}  // namespace vyr::proglibs::ipc2
