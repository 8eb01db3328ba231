// The fixture of the runtime's tests: a private socket directory per test (through the
// directory setting), a server in this process or in a peer process, and bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "build_paths.h"
#include "child_process.h"
#include "recording_sink.h"
#include "test_objects.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::testing::ipc {

namespace settings = vyr::proglibs::ipc2::settings;

// True once `done` holds, checked every few milliseconds for at most 10 s.
template <class F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Fulfilled by the handler's death notice.
inline std::shared_future<void> DeathOf(const std::shared_ptr<ConnectionHandler>& handler) {
  auto promise = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = promise->get_future().share();
  handler->OnDisconnected([promise] { promise->set_value(); });
  return future;
}

inline bool Ready(const std::shared_future<void>& f) {
  return f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Threads of this process, as the system counts them.
inline int ThreadCount() {
  int count = 0;
#if defined(_WIN32)
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    count += entry.th32OwnerProcessID == GetCurrentProcessId();
  }
  CloseHandle(snapshot);
#else
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
#endif
  return count;
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vyr-ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv(settings::kDirectory, dir_.c_str(), 1);
    for (const char* name : {settings::kMaxFrameBytes, settings::kAllowUids, settings::kAllowGids,
                             settings::kServiceUids, settings::kAllowSids, settings::kServiceSids,
                             settings::kCallTimeoutMs, settings::kMaxInFlight,
                             settings::kConnectTimeoutMs, settings::kFrameTimeoutMs,
                             settings::kMaxConnectionBytes, settings::kReleaseTimeoutMs,
                             settings::kMaxWriteQueueBytes, settings::kWriteStallTimeoutMs,
                             settings::kMaxAsyncCalls}) {
      ::unsetenv(name);
    }
    {
      std::lock_guard lock(Kept::Instance().mutex);
      Kept::Instance().proxies.clear();
    }
    std::lock_guard lock(Gate::Instance().mutex);
    Gate::Instance().open = false;
  }

  void TearDown() override {
    // A request of this process may still wait at the gate (a call that timed out): let it go
    // and wait until it is done, so that it does not outlive the test.
    {
      std::lock_guard lock(Gate::Instance().mutex);
      Gate::Instance().open = true;
      Gate::Instance().cv.notify_all();
    }
    EXPECT_TRUE(Eventually([] { return GateWaiters() == 0; }));
    {
      std::vector<std::shared_ptr<TestProxy>> kept;
      std::lock_guard lock(Kept::Instance().mutex);
      kept.swap(Kept::Instance().proxies);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A server of TestStubs in this process.
  std::shared_ptr<Connector> Publish(const std::string& name) {
    auto connector = std::make_shared<Connector>();
    connector->SetProtocolChecksum("0123456789ABCDEF0123456789ABCDEF");
    connector->RegisterServerImpl(name, false, "Test", &rootKey_, TestStub::Factory(),
                                  {"test", "x"});
    return connector;
  }

  // A server of TestStubs in a peer process, ready.
  std::unique_ptr<ChildProcess> StartServer(const std::string& name) {
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{paths::kTestPeer, "server", name});
    EXPECT_EQ(child->ReadLine(), "R");
    return child;
  }

  std::shared_ptr<ConnectionHandler> Connect(const std::string& name) {
    return client_->ConnectImpl(name, "", {"test"});
  }

  std::string dir_;
  int rootKey_ = 0;
  std::shared_ptr<Connector> client_ = std::make_shared<Connector>();
};

}  // namespace vyr::testing::ipc
