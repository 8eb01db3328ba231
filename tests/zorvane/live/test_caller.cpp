// A client for the end-to-end tests that makes calls and ends.
//
//   zorvane_test_caller            connects with IZorvane::Connect, calls signalServer and
//                                  getNextControllerError, says "called" and exits 0
//   zorvane_test_caller --loop N   connects, says "connected", waits for a line on standard
//                                  input, then calls getNextControllerError N times, says
//                                  "done" and exits 0
// When it cannot connect it says "not connected" and exits 1; the runtime's report of why is
// on standard error, and a line "failure N: REASON" with ConnectWithReason's kind and reason.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

int main(int argc, char** argv) {
  const auto connected = zv::IZorvane::ConnectWithReason();
  const auto service = connected.service;
  if (!service) {
    std::fprintf(stderr, "failure %d: %s\n", static_cast<int>(connected.failure),
                 connected.reason.c_str());
    std::printf("not connected\n");
    return 1;
  }
  zv::LogMessage message;
  if (argc == 3 && std::strcmp(argv[1], "--loop") == 0) {
    std::printf("connected\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 2;
    for (long i = std::strtol(argv[2], nullptr, 10); i > 0; --i) {
      service->getNextControllerError(message);
    }
    std::printf("done\n");
    return 0;
  }
  service->signalServer();
  service->getNextControllerError(message);
  std::printf("called\n");
  return 0;
}
