// Dial: the client side of reaching a published service on this system: the service's
// address, and a connected stream to it before a deadline. Who listens there and what it says
// are the core's to check (identity.h, handshake.h). One implementation per system
// (Unix-domain sockets: posix/dialer.cpp; named pipes: windows/dialer.cpp).
//
// Threading: stateless; any thread, each call dials a connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

struct Dialed {
  std::unique_ptr<Stream> stream;  // connected, nothing sent or read yet; empty when not
  std::string where;  // the service's address for reports; a placeholder when it has none
  std::string address;  // the service's address; empty when it has none
  std::string error;  // why no stream, in the words of the user who reads the report: no
                      // service is published there, the address cannot be used (and why), the
                      // service cannot be reached (permission), or it is busy (its queue of
                      // waiting connections stayed full until the deadline)
};

// Connects to `serviceName` (a plain name; anything else is refused and never turned into an
// address) before `deadline`; `connectTimeout` is named in the reason of a timeout.
Dialed Dial(const std::string& serviceName, TimePoint deadline,
            std::chrono::milliseconds connectTimeout);

}  // namespace vyr::proglibs::ipc2
