// The binding as a DLL that a program loads and unloads itself: load it, connect to a service
// (a process of its own), call, drop the proxy, unload it; twice. The program does not link
// the binding: it reaches IZorvane::Connect by its exported name and calls the rest through
// the proxy's virtual functions.
//
// Once it has connected, the library stays loaded (the runtime pins it, since the runtime's
// threads run its stubs and proxies until the process ends); unloading it then must not crash
// or stop it from working, and the process must end cleanly with connections of it open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "vyr/iface/zorvane/izorvane.h"

namespace {

namespace zv = vyr::iface::zorvane;

using ConnectFunction = std::shared_ptr<zv::IZorvane> (*)();
constexpr const char* kConnectSymbol = "_ZN3vyr5iface7zorvane8IZorvane7ConnectEv";

// The test service, until the test ends; says "ready" once published.
class Service {
 public:
  Service() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE write = nullptr;
    if (!CreatePipe(&read_, &write, &inherit, 0)) throw std::runtime_error("CreatePipe");
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" ZORVANE_TEST_SERVICE L"\"";
    const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process_);
    CloseHandle(write);
    if (!started) throw std::runtime_error("cannot start the test service");
  }
  ~Service() {
    TerminateProcess(process_.hProcess, 0);
    WaitForSingleObject(process_.hProcess, 10000);
    CloseHandle(process_.hProcess);
    CloseHandle(process_.hThread);
    CloseHandle(read_);
  }
  // True once the service said "ready"; false when its output ended first.
  bool WaitUntilReady() {
    std::string seen;
    char c = 0;
    DWORD n = 0;
    while (ReadFile(read_, &c, 1, &n, nullptr) && n == 1) {
      seen += c;
      if (seen.find("ready") != std::string::npos) return true;
    }
    return false;
  }

 private:
  HANDLE read_ = nullptr;
  PROCESS_INFORMATION process_{};
};

TEST(BindingDll, LoadConnectCallDropUnloadTwice) {
  // A namespace of pipes of this test's own, for the service and for us.
  const std::string dir = "dll-lifetime-" + std::to_string(GetCurrentProcessId());
  _putenv_s("VYR_IPC_DIR", dir.c_str());
  ASSERT_EQ(GetModuleHandleW(L"vyr_zorvane.dll"), nullptr) << "the test must not link the binding";
  Service service;
  ASSERT_TRUE(service.WaitUntilReady());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    HMODULE binding = LoadLibraryW(L"vyr_zorvane.dll");
    ASSERT_NE(binding, nullptr);
    const auto connect =
        reinterpret_cast<ConnectFunction>(reinterpret_cast<void*>(GetProcAddress(binding, kConnectSymbol)));
    ASSERT_NE(connect, nullptr);
    {
      std::shared_ptr<zv::IZorvane> proxy = connect();
      ASSERT_NE(proxy, nullptr);
      proxy->signalServer();  // a whole round trip: the service answers it
      proxy->signalServer();
    }  // the proxy goes: its release travels, the connection closes
    EXPECT_TRUE(FreeLibrary(binding));
    // Pinned by the runtime once it connected: still there, and still working next round.
    EXPECT_NE(GetModuleHandleW(L"vyr_zorvane.dll"), nullptr);
  }
}

}  // namespace
