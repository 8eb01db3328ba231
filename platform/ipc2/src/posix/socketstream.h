// MakeSocketStream: the Stream of a connected Unix-domain stream socket.
//
// Ownership: the stream takes over `fd` and closes it when destroyed. The socket is kept in
// blocking mode: a read without deadline is one blocking recv; every other call is made
// non-blocking on its own, and its waits are polls with the time left until the deadline.
#pragma once

#include <memory>

#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

std::unique_ptr<Stream> MakeSocketStream(int fd);

}  // namespace vyr::proglibs::ipc2
