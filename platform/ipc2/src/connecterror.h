// The kind of a connect failure, from the reason the client side gave for it. The reasons are
// this runtime's own (clientconnect.cpp, handshake.cpp, runtimedir.cpp and their Windows
// counterparts); each kind is known by the words its reasons begin or end with, kept here
// beside each other so that a new reason is classified in one place.
//
// Stateless; any thread.
#pragma once

#include <string>

#include "vyr/proglibs/ipc2/connecterror.h"

namespace vyr::proglibs::ipc2 {

// `where` is the path or pipe name looked at, empty when none could be made; `why` the reason.
ConnectError ConnectErrorOf(const std::string& where, const std::string& why);

}  // namespace vyr::proglibs::ipc2
