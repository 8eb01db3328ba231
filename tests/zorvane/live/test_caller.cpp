// A client for the end-to-end tests that makes one call and ends: it connects with
// IZorvane::Connect, calls signalServer and getNextControllerError, says "called" and exits 0;
// when it cannot connect it says "not connected" and exits 1 (the runtime's report of why is
// on standard error).
#include <cstdio>

#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

int main() {
  const auto service = zv::IZorvane::Connect();
  if (!service) {
    std::printf("not connected\n");
    return 1;
  }
  service->signalServer();
  zv::LogMessage message;
  service->getNextControllerError(message);
  std::printf("called\n");
  return 0;
}
