// Who a process is on Windows, which peers we talk to, and the names and access of service
// pipes: the Identity of the transport (transport/identity.h) and what the listener and the
// dialer of named pipes share.
//
// A service's pipe is named from our user's SID and the service name:
//   \\.\pipe\vyr-ipc-<SID>-<service>            (VYR_IPC_DIR unset)
//   \\.\pipe\vyr-ipc-<SID>-<hash>-<service>     (VYR_IPC_DIR set: <hash>, 16 hex digits of
//                                                its text, gives it a namespace of its own)
// Nothing from outside but a plain service name goes into it. Its security descriptor admits
// our user (full access) and the SIDs of VYR_IPC_ALLOW_SIDS (read and write) only.
//
// A client is admitted when its process's user is ours or one of the allowed SIDs, or when its
// token holds an allowed group SID; a client trusts a service of its own user, LocalSystem or a
// user of VYR_IPC_SERVICE_SIDS. The peer is known by its process id (which the pipe
// gives) and that process's token.
//
// Threading: stateless; any thread.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "settings.h"
#include "transport/identity.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

// The SID text of the user this process runs as; empty with `error` set when unknown.
std::string OwnUserSid(std::string& error);

// The identity of process `pid`.
PeerIdentity IdentifyProcess(DWORD pid);

// On a service: true when the client `peer` is admitted (see above); false also when its
// identity is unknown.
bool IsPeerAllowed(const PeerIdentity& peer, const std::string& ownSid, const Settings& settings);

// On a client: true when the service `peer` runs as our user, as LocalSystem or as a user of
// VYR_IPC_SERVICE_SIDS.
bool IsServiceTrusted(const PeerIdentity& peer, const std::string& ownSid,
                      const Settings& settings);

struct PipeName {
  std::wstring name;  // \\.\pipe\... when accepted
  std::string text;   // the same, for reports
  std::string error;  // why there is none
};

// The pipe of `serviceName` for this process's user.
PipeName PipeNameOf(const std::string& serviceName);

// The security descriptor of a service's pipe, in SDDL; empty with `error` set on failure.
std::string PipeSecurity(const Settings& settings, std::string& error);

}  // namespace vyr::proglibs::ipc2
