// ConnectToService: the client side of opening a connection: the socket path of the service,
// connect, the check of who listens, and the service's Hello.
//
// Never gives an empty reference: when no connection can be made, a handler that is not
// connected, after one report that names the service, the path and the reason in a few words:
// no service is published there (no directory, no socket, a stale socket); the path or the
// directory cannot be used (and why); the socket cannot be reached (permission); the service
// runs as a user this client does not trust (peercheck.h); the service refused this user; the
// service is busy (its queue stayed full, or it took no connection, for the connect timeout);
// or the handshake failed. Everything is bounded by the connect timeout. `connectError`, when
// given, gets the same reason with its kind (connecterror.h), and where the service was looked
// for.
// Threading: any thread; each call opens a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/connecterror.h"

namespace vyr::proglibs::ipc2 {

class Connection;
class IReceiver;

std::shared_ptr<Connection> ConnectToService(const std::string& serviceName,
                                             const std::string& expectedChecksum,
                                             const std::vector<std::string>& moduleNames,
                                             std::weak_ptr<IReceiver> receiver,
                                             ConnectError* connectError = nullptr);

}  // namespace vyr::proglibs::ipc2
