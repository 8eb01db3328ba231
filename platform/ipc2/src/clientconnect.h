// ConnectToService: the client side of opening a connection, on every system: the transport
// dials the service (transport/dialer.h), the core checks who listens (transport/identity.h)
// and reads the service's Hello (handshake.h).
//
// Never gives an empty reference: when no connection can be made, a handler that is not
// connected, after one report that names the service, its address and the reason in a few
// words: why it could not be dialed (dialer.h); the service runs as a user this client does
// not trust; the service refused this user; the service is busy (it took no connection for the
// connect timeout); or the handshake failed. Everything is bounded by the connect timeout.
// `connectError`, when given, gets the same reason with its kind (connecterror.h), and where
// the service was looked for.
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
