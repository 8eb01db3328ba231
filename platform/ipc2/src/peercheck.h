// The peer check: who is at the other end of a socket, and whether we talk to it.
//
// A peer is accepted when it runs as our own effective user, or as a user of the allowed users
// setting, or with a group of the allowed groups setting.
//
// Threading: stateless; any thread.
#pragma once

#include "settings.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

// The credentials the kernel recorded for the peer of the socket `fd`; -1 fields when unknown.
PeerCredentials ReadPeerCredentials(int fd);

bool IsPeerAllowed(const PeerCredentials& peer, const Settings& settings);

}  // namespace vyr::proglibs::ipc2
