// The handshake of a new connection, the same on every system once the system has given a
// connected Stream and the peer's identity:
//   - ReceiveHello, the client's half: reads the server's Hello (before `deadline`) and checks
//     its protocol version and checksum; an empty Error frame in its place is the service's
//     refusal of our user.
//   - AdmitConnection, the server's half: makes the connection, its root stub, sends the
//     Hello and starts reading; SendRefusal, its answer to a client it refused.
//
// Threading: any thread; each call works on a connection of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "frame.h"
#include "publication.h"
#include "settings.h"
#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

class Connection;

// Empty when the Hello was read and accepted; else why not. Module names of `moduleNames` that
// the server does not serve are listed in `missing` (the caller reports them; they do not fail
// the handshake). `connectTimeout` is named in the reasons of a timeout; `refusal` is the reason
// of a refusal, in the words of the system (which user we are, which settings admit others).
std::string ReceiveHello(Stream& stream, TimePoint deadline, std::chrono::milliseconds connectTimeout,
                         const std::string& refusal, const std::string& expectedChecksum,
                         const std::vector<std::string>& moduleNames, Hello& hello,
                         std::string& missing);

// "<n> ms (VYR_IPC_CONNECT_TIMEOUT_MS)", for the reasons of a connect that timed out.
std::string ConnectTimeoutText(std::chrono::milliseconds connectTimeout);

// Tells a refused client so in place of the Hello (an empty Error frame), so that it can tell a
// refusal from a service that went away; waits at most a moment for room to write it. Nothing of
// the client is read.
void SendRefusal(Stream& stream);

// The connection that `stream` brings to the publication of `config`, already checked to come
// from `peer`, registered in `connections` and started; empty (reported, closed) when its root
// stub cannot be made or the Hello cannot be sent.
std::shared_ptr<Connection> AdmitConnection(const Publication::Config& config,
                                            ServerConnections& connections,
                                            std::unique_ptr<Stream> stream, PeerCredentials peer,
                                            Settings settings);

}  // namespace vyr::proglibs::ipc2
