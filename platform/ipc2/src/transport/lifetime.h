// The runtime's rules for the lifetime of the libraries that run on its threads.
//
//   KeepLoaded(address): the module (shared library) that holds `address` stays loaded for the
//   rest of the process: the runtime's threads run its code (the runtime's own, and the stubs
//   and proxies of the library that opened connections) until the process ends, so unloading
//   it would pull the code from under them. On Windows the module is pinned; elsewhere shared
//   libraries whose code threads run are not unloaded by the usual loaders' unload anyway, and
//   this does nothing.
//
//   ProcessIsEnding(): true while the process exits (Windows: while the libraries' unload
//   notices run at exit). Other threads may have been stopped inside a lock then, so a
//   destructor that would take one does nothing instead.
//
// One implementation per system (posix/lifetime.cpp, windows/lifetime.cpp).
// Threading: any thread.
#pragma once

namespace vyr::proglibs::ipc2 {

void KeepLoaded(const void* address);
bool ProcessIsEnding();

}  // namespace vyr::proglibs::ipc2
