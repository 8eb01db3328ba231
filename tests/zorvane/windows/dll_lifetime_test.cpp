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

#include "build_paths.h"
#include "child_process.h"
#include "vyr/iface/zorvane/izorvane.h"

namespace paths = vyr::testing::paths;

namespace {

namespace zv = vyr::iface::zorvane;

using ConnectFunction = std::shared_ptr<zv::IZorvane> (*)();
constexpr const char* kConnectSymbol = "_ZN3vyr5iface7zorvane8IZorvane7ConnectEv";

TEST(BindingDll, LoadConnectCallDropUnloadTwice) {
  // A namespace of pipes of this test's own, for the service and for us.
  const std::string dir = "dll-lifetime-" + std::to_string(GetCurrentProcessId());
  _putenv_s("VYR_IPC_DIR", dir.c_str());
  ASSERT_EQ(GetModuleHandleW(L"vyr_zorvane.dll"), nullptr) << "the test must not link the binding";
  // The test service, until the test ends; says "ready" once published.
  vyr::testing::ChildProcess service({paths::kTestService}, false, /*keepError=*/true);
  ASSERT_TRUE(service.ReadUntil(vyr::testing::ChildProcess::Stream::Out, "ready"));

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
