// A fixed number of calls on the benchmark service, for instruction counts under callgrind
// (`valgrind --tool=callgrind zorvane_call_driver signal 2000`). Run the service first, with the
// same VYR_IPC_DIR; it can run under callgrind too, to count the serving side.
//
//   zorvane_call_driver signal|error COUNT
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyr/iface/zorvane/zorvane.h"

namespace zv = vyr::iface::zorvane;

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "signal") != 0 && std::strcmp(argv[1], "error") != 0)) {
    std::fprintf(stderr, "usage: %s signal|error COUNT\n", argv[0]);
    return 2;
  }
  const bool signal = std::strcmp(argv[1], "signal") == 0;
  const long count = std::atol(argv[2]);
  auto proxy = zv::IZorvane::Connect();
  if (!proxy) {
    std::fprintf(stderr, "cannot connect to the benchmark service\n");
    return 1;
  }
  long served = 0;
  for (long i = 0; i < count; ++i) {
    if (signal) {
      proxy->signalServer();
      ++served;
    } else {
      zv::LogMessage message;
      if (proxy->getNextControllerError(message)) ++served;
    }
  }
  std::printf("%ld calls, %ld served\n", count, served);
  return served == count ? 0 : 1;
}
