// The handshake over a connected Stream, and the admission of a publication's new connection
// that both systems share.
#include "handshake.h"

#include <exception>

#include "connection.h"
#include "report.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Carries both halves of the handshake over a blocking Stream with a deadline. The client reads a
// 16-byte header, then a payload of the length it gives, and tests version, checksum and modules
// in that order; each failure becomes a text to return, not an exception. The server builds a
// connection and its root stub, sends the Hello and only then starts the connection. A refused
// client gets an empty Error frame instead, which ReceiveHello turns into the caller's `refusal`
// text.
constexpr const char* kAcceptFunction = "vyr::proglibs::ipc2::Connector::RegisterServerImpl";
// A Hello is a checksum and a few module names; anything larger is not a server of ours.
constexpr std::size_t kMaxHelloBytes = 64 * 1024;

// Reads exactly `size` bytes before `deadline`; empty, or why not (`first`: the first bytes
// of the handshake, whose absence says the service is busy or stopping).
std::string ReadExactly(Stream& stream, std::uint8_t* at, std::size_t size, TimePoint deadline,
                        std::chrono::milliseconds connectTimeout, bool first) {
  // The deadline is a point in time, so neither a partial read nor a wake-up extends the wait. A
  // size of 0 succeeds without touching the stream, as for an empty payload.
  while (size > 0) {
    const IoResult r = stream.ReadSome(at, size, deadline);
    switch (r.status) {
      case IoStatus::Done:
        at += r.bytes;
        size -= r.bytes;
        break;
      // A wake-up brings no bytes and is no failure here: the loop reads again with the same
      // position and size.
      case IoStatus::Woken:
        break;
      case IoStatus::TimedOut:
        // A service sends its Hello as soon as it takes a connection.
        return (first ? "the service is busy: it did not take the connection within "
                      : "the service did not complete its handshake within ") +
               ConnectTimeoutText(connectTimeout);
      case IoStatus::Closed:
        return first ? "the service closed the connection before its handshake (it may be stopping)"
                     : "the service closed the connection during its handshake";
      case IoStatus::Failed:
        return "reading the handshake failed: " + r.error;
    }
  }
  return {};
}

}  // namespace

std::string ConnectTimeoutText(std::chrono::milliseconds connectTimeout) {
  return std::to_string(connectTimeout.count()) + " ms (" + settings::kConnectTimeoutMs + ")";
}

std::string ReceiveHello(Stream& stream, TimePoint deadline, std::chrono::milliseconds connectTimeout,
                         const std::string& refusal, const std::string& expectedChecksum,
                         const std::vector<std::string>& moduleNames, Hello& hello,
                         std::string& missing) {
  std::uint8_t headerBytes[kFrameHeaderSize];
  std::string why =
      ReadExactly(stream, headerBytes, sizeof headerBytes, deadline, connectTimeout, true);
  if (!why.empty()) return why;
  // No flags are agreed yet, so `streams` stays false and any flag byte is refused. The limit is
  // tested here, before the payload buffer is made from the peer's length.
  const DecodedHeader decoded = DecodeFrameHeader(headerBytes, kMaxHelloBytes);
  if (!decoded.error.empty()) return "bad handshake: " + decoded.error;
  // This must come before the test for a Hello, which would report the refusal as a bad handshake.
  // An Error frame with a payload is not a refusal and falls through to that test.
  if (decoded.header.kind == FrameKind::Error && decoded.header.length == 0) return refusal;
  if (decoded.header.kind != FrameKind::Hello) return "bad handshake: not a Hello frame";
  ByteStream payload(decoded.header.length);
  why = ReadExactly(stream, payload.Extend(decoded.header.length), decoded.header.length,
                    deadline, connectTimeout, false);
  if (!why.empty()) return why;
  try {
    // `hello` is filled before version and checksum are compared, so it may hold a server's data
    // even when a reason is returned.
    hello = DecodeHello(payload);
  } catch (const DecodeError& e) {
    return std::string("bad handshake: ") + e.what();
  }
  if (hello.version != kProtocolVersion) {
    return "the server speaks runtime protocol " + std::to_string(hello.version) + ", not " +
           std::to_string(kProtocolVersion);
  }
  // An empty expected checksum accepts whatever the server sent.
  if (!expectedChecksum.empty() && expectedChecksum != hello.checksum) {
    return "protocol checksum " + hello.checksum + " differs from the expected " +
           expectedChecksum;
  }
  // `missing` is written only once all other checks have passed; on an earlier return it keeps
  // what the caller had in it. Asking for a, b and c from a server with only b gives "a, c".
  missing.clear();
  for (const std::string& name : moduleNames) {
    if (hello.modules.count(name) == 0) missing += (missing.empty() ? "" : ", ") + name;
  }
  return {};
}

void SendRefusal(Stream& stream) {
  // A moment: the client may not read, and the accepting thread must not wait for it.
  constexpr std::chrono::milliseconds kRefusalWrite{100};
  std::uint8_t refusal[kFrameHeaderSize];
  // The 16-byte array selects the overload without a stream key. Length 0 with kind Error is
  // exactly what ReceiveHello looks for.
  EncodeFrameHeader(FrameHeader{0, FrameKind::Error, 0, 0}, refusal);
  const std::span<const std::uint8_t> pieces[1] = {{refusal, sizeof refusal}};
  // The result is not used: the client is turned away whether or not the frame reached it.
  stream.WriteAll(pieces, Clock::now() + kRefusalWrite);
}

std::shared_ptr<Connection> AdmitConnection(const Publication::Config& config,
                                            ServerConnections& connections,
                                            std::unique_ptr<Stream> stream, PeerCredentials peer,
                                            Settings settings) {
  // Built before the connection is made, because `peer` is moved into it.
  const std::string description =
      "service \"" + config.serviceName + "\", client pid " + std::to_string(peer.pid);
  std::shared_ptr<Connection> connection =
      Connection::MakeConnected(Connection::Side::Server, std::move(stream), std::move(peer),
                                std::move(settings), NumberModules(config.moduleNames),
                                config.connector, description);
  std::shared_ptr<IStub> root;
  try {
    // The stub is made for object id 0, the id under which AddRoot enters it. An exception from
    // the factory is reported and leaves `root` empty, so it ends in the same close as a null stub
    // and does not reach the accepting thread.
    root = config.factory(config.objectKey, 0, connection);
  } catch (const std::exception& e) {
    VYR_IPC_REPORT(kAcceptFunction, "The root stub factory of service \"%s\" raised: %s",
                   config.serviceName.c_str(), e.what());
  } catch (...) {
    VYR_IPC_REPORT(kAcceptFunction, "The root stub factory of service \"%s\" raised",
                   config.serviceName.c_str());
  }
  if (!root) {
    if (!config.factory) {
      VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" has no root stub factory",
                     config.serviceName.c_str());
    }
    connection->Close();
    return nullptr;
  }
  // The root is entered before the Hello goes out, since the client may send its first request as
  // soon as it has read the Hello.
  connection->Tables().AddRoot(std::move(root), config.objectKey, config.interfaceName);
  const std::shared_ptr<ByteStream> hello = EncodeHello(config.checksum, config.moduleNames);
  if (!connection->SendFrame(FrameKind::Hello, *hello)) {
    connection->Close();
    return nullptr;
  }
  // Registration comes after the last step that can return null, so a failed admission leaves no
  // entry in `connections`, and before Start, so a started connection is already registered.
  connections.Add(connection);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
