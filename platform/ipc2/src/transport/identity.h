// The peer checks: who is at the other end of a socket, and whether we talk to it.
//
// A service admits a client that runs as the service's own effective user, or as a user of
// VYR_IPC_ALLOW_UIDS, or whose effective group or one of whose supplementary groups (as the
// kernel recorded them when it connected) is in VYR_IPC_ALLOW_GIDS.
// A client trusts a service that listens as the client's own effective user, as root (who could
// act as the client anyway), or as a user of VYR_IPC_SERVICE_UIDS.
//
// Threading: stateless; any thread.
#pragma once

#include "settings.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

// The credentials the kernel recorded for the peer of the socket `fd`; -1 fields when unknown.
PeerCredentials ReadPeerCredentials(int fd);

// On a service: whether the client `peer` at the socket `fd` is admitted.
bool IsClientAdmitted(int fd, const PeerCredentials& peer, const Settings& settings);

// On a client: whether the service that listens as `service` is the one we mean to reach.
bool IsServiceTrusted(const PeerCredentials& service, const Settings& settings);

}  // namespace vyr::proglibs::ipc2
