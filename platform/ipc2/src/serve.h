// ServeRequest: the runtime's way to serve one request of a connection: read the object id,
// find that stub, hand it the rest. IReceiver::Receive does this; a connection whose connector
// is gone does it directly.
#pragma once

#include <memory>

namespace vyr::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

// The stub's reply, or an empty reference (reported) when no stub has the object id or the stub
// gave no reply. Raises DecodeError when the request is too short for an object id; passes on
// what the stub raises.
std::shared_ptr<ByteStream> ServeRequest(std::shared_ptr<ByteStream> request,
                                         std::shared_ptr<ConnectionHandler> handler);

}  // namespace vyr::proglibs::ipc2
