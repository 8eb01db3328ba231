// Identity: who is at the other end of a connected stream, as the system recorded it, and
// whether we talk to it. One implementation per system (posix/identity.cpp: the socket's
// credentials; windows/identity.cpp: the pipe's process and its token).
//
// A service admits a client that runs as the service's own user or as one of the users and
// groups that the settings admit (POSIX: VYR_IPC_ALLOW_UIDS, VYR_IPC_ALLOW_GIDS, with the
// effective and supplementary groups the kernel recorded when the client connected; Windows:
// VYR_IPC_ALLOW_SIDS, with the enabled groups of its token). A refused client is closed before
// anything of it is read.
// A client trusts a service that runs as the client's own user, as the system's all-powerful
// user (root, LocalSystem: it could act as the client anyway), or as a user of
// VYR_IPC_SERVICE_UIDS (Windows: VYR_IPC_SERVICE_SIDS). The check is made before anything is
// sent, so that a name that another user took is never mistaken for our service.
//
// Threading: stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "settings.h"
#include "transport/stream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

struct PeerIdentity {
  PeerCredentials credentials;      // pid; uid and gid (-1 where the system has none); the
                                    // user in `user` (a uid's number, a SID's text)
  std::vector<std::string> groups;  // the groups it acts with, as the system names them
                                    // (gid numbers, SID texts); read on a service only
  std::string error;                // why it is unknown, when it is (credentials.user empty)
};

// On a service: the client at the other end of `stream`.
PeerIdentity IdentifyClient(const Stream& stream);
// On a client: the service at the other end of `stream`.
PeerIdentity IdentifyService(const Stream& stream);

// On a service: empty when `client` is admitted, else why not (also when it is unknown).
std::string WhyNotAdmitted(const PeerIdentity& client, const Settings& settings);
// On a client: empty when `service` is the one we mean to reach, else why not.
std::string WhyNotTrusted(const PeerIdentity& service, const Settings& settings);
// On a client: what the service's refusal means, in the system's words (who we are, which
// settings of the service admit others).
std::string RefusalText();

}  // namespace vyr::proglibs::ipc2
