// Where service sockets live: the runtime directory, the mapping of a service name to a socket
// path in it, and the checks a publishing service makes on the directory.
//
// A service name must be a plain name (servicename.h); anything else is refused and never
// turned into a path. Names that start with '.' are the runtime's own files beside the sockets
// (lock files, sockets being published), so they never clash with a service.
//
// The directory is VYR_IPC_DIR, else the dir of the settings file (VYR_IPC_CONFIG,
// settingsfile.h; a refused file is an error), else $XDG_RUNTIME_DIR/vyr-ipc, else /run/user/<uid>/vyr-ipc
// when that per-user directory exists (it is where XDG_RUNTIME_DIR points in a login session),
// else, for root, /run/vyr-ipc. All of these are places that other users cannot make first. A
// user without any of them gets an error that says to set XDG_RUNTIME_DIR or VYR_IPC_DIR;
// there is no fallback into a shared /tmp, where another user could take the name first.
//
// A client reads the directory only: it neither makes it nor asks who owns it, since the peer
// check of the service (who listens on the socket) is what tells it that it reached the right
// service. A publishing service makes the directory when missing and refuses one that is not a
// directory, is another user's, or may be written by group or others.
//
// Threading: stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "servicename.h"

namespace vyr::proglibs::ipc2 {

// Why a name or directory was refused, for the caller's report; empty when accepted.
struct PathResult {
  std::string path;   // the path when accepted
  std::string error;  // what was wrong, when refused
};

// The runtime directory that the settings and the environment name, not yet checked.
PathResult RuntimeDirectory();

// The socket path of `serviceName` in the runtime directory, or the reason there is none.
PathResult SocketPathOf(const std::string& serviceName);

// For a publishing service: makes `dir` when missing (mode 0700) and checks it (see above).
// `othersAdmitted`: the service admits other users, so they must be able to pass through the
// directory to its socket: search permission for group and others is added (mode 0711; they
// can neither list nor write it). Gives the reason when it refuses, else empty.
std::string PrepareServiceDirectory(const std::string& dir, bool othersAdmitted);

}  // namespace vyr::proglibs::ipc2
