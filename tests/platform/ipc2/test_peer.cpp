// The runtime tests' peer process.
//
//   test_peer server NAME [CHECKSUM]  publishes NAME with a TestStub root, writes "R\n"
//   test_peer client NAME             connects to NAME, hands the server a callback with Keep,
//                                     writes "R\n"
//   test_peer connect-as UID NAME     becomes user UID (group UID, no other groups), connects to
//                                     NAME, writes the text of each report as a line, and exits 0
//                                     when connected, else 4
//   test_peer short-of-fds NAME       lowers its limit of open files until two descriptors are
//                                     free (a socket, not a watcher), connects to NAME, raises
//                                     it again and connects once more with a call: writes each
//                                     report as a line, then "first F", "second S" (1: connected)
//   test_peer echo NAME SIZE          connects to NAME, makes one echo call of SIZE bytes, writes
//                                     "OK MS" (or "WRONG MS") with the call's milliseconds, and
//                                     exits
//   test_peer exit NAME               publishes NAME through a connector held by a static
//                                     reference, as the binding holds its own, connects to it
//                                     with a call in flight, and returns from main
//
// The first two run until their standard input closes (or they are killed).
#if !defined(_WIN32)
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_objects.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/proglibs/ipc2/connector.h"

using namespace vyr::testing::ipc;

namespace {

void WaitForStdinToClose() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int key;  // the root object's key

// Writes the text of every report to standard output, one line each.
class PrintingSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    std::printf("%s\n", record.text.c_str());
    std::fflush(stdout);
  }
};

// Released while the process exits, with its service published and connections open.
std::shared_ptr<Connector> staticConnector;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  auto connector = std::make_shared<Connector>();
  if (mode == "server") {
    connector->SetProtocolChecksum(argc > 3 ? argv[3] : "0123456789ABCDEF0123456789ABCDEF");
    connector->RegisterServerImpl(name, false, "Test", &key, TestStub::Factory(), {"test", "x"});
    if (::write(1, "R\n", 2) != 2) return 3;
    WaitForStdinToClose();
    connector->UnregisterServerImpl();
    return 0;
  }
  if (mode == "client") {
    auto handler = connector->ConnectImpl(name, "", {"test"});
    if (!handler->IsConnected()) return 4;
    auto stub = handler->GetOrCreateStub(&key, "Test", TestStub::Factory());
    if (!handler->Send(Request(0, kKeep, Int(stub->GetObjectId())), true)) return 5;
    if (::write(1, "R\n", 2) != 2) return 3;
    WaitForStdinToClose();
    return 0;
  }
#if !defined(_WIN32)  // Windows: no user to become
  if (mode == "connect-as" && argc > 3) {
    const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) return 3;
    PrintingSink sink;
    vyr::diagnostics::ScopedSink use(sink);
    return connector->ConnectImpl(argv[3], "", {"test"})->IsConnected() ? 0 : 4;
  }
#endif
#if !defined(_WIN32)  // Windows: no limit of open handles to lower
  if (mode == "short-of-fds") {
    // Before anything of the runtime made a descriptor: the limit leaves exactly two free.
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return 3;
    const auto freeBelow = [&](rlim_t limit) {
      const rlimit low{limit, saved.rlim_max};
      if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return -1;
      std::vector<int> taken;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
      for (const int fd : taken) ::close(fd);
      return static_cast<int>(taken.size());
    };
    rlim_t limit = 3;
    while (limit < saved.rlim_cur && freeBelow(limit) < 2) ++limit;
    if (freeBelow(limit) != 2) return 3;
    PrintingSink sink;
    vyr::diagnostics::ScopedSink use(sink);
    const bool first = connector->ConnectImpl(name, "", {"test"})->IsConnected();
    if (::setrlimit(RLIMIT_NOFILE, &saved) != 0) return 3;
    auto handler = connector->ConnectImpl(name, "", {"test"});
    const bool second = handler->IsConnected() && handler->Send(Request(0, kEcho, Text("x")), true);
    std::printf("first %d\nsecond %d\n", first ? 1 : 0, second ? 1 : 0);
    std::fflush(stdout);
    return 0;
  }
#endif
  if (mode == "echo" && argc > 3) {
    auto handler = connector->ConnectImpl(name, "", {"test"});
    if (!handler->IsConnected()) return 4;
    const Bytes payload(std::strtoul(argv[3], nullptr, 10), 7);
    const auto start = std::chrono::steady_clock::now();
    const bool right = Of(handler->Send(Request(0, kEcho, payload), true)) == payload;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    std::printf("%s %lld\n", right ? "OK" : "WRONG", static_cast<long long>(ms));
    std::fflush(stdout);
    return 0;
  }
  if (mode == "exit") {
    staticConnector = std::make_shared<Connector>();
    staticConnector->RegisterServerImpl(name, false, "Test", &key, TestStub::Factory(), {"test"});
    static std::shared_ptr<ConnectionHandler> handler =
        staticConnector->ConnectImpl(name, "", {"test"});
    if (!handler->IsConnected()) return 4;
    if (!handler->Send(Request(0, kEcho, Text("x")), true)) return 5;
    // The caller holds its own reference, as a proxy does.
    std::thread([h = handler] { h->Send(Request(0, kSleep, Int(200)), true); }).detach();
    return 0;
  }
  return 2;
}
