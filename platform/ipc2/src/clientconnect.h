// ConnectToService: the client side of opening a connection: the socket path of the service,
// connect, the peer check of the server, and the server's Hello.
//
// Never gives an empty reference: when no connection can be made, a handler that is not
// connected, after one report that names the service and the path.
// Threading: any thread; each call opens a connection of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vyr::proglibs::ipc2 {

class Connection;
class IReceiver;

std::shared_ptr<Connection> ConnectToService(const std::string& serviceName,
                                             const std::string& expectedChecksum,
                                             const std::vector<std::string>& moduleNames,
                                             std::weak_ptr<IReceiver> receiver);

}  // namespace vyr::proglibs::ipc2
