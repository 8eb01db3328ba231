// Module lifetime on POSIX systems: the usual loaders do not unload a shared library whose code
// threads run, and exit runs no unload notices while other threads are stopped in locks.
#include "transport/lifetime.h"

namespace vyr::proglibs::ipc2 {

void KeepLoaded(const void*) {}

bool ProcessIsEnding() { return false; }

}  // namespace vyr::proglibs::ipc2
