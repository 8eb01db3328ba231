// Opening a client connection, the same on every system once the transport dialed the service.
#include "clientconnect.h"

#include "connecterror.h"
#include "connection.h"
#include "frame.h"
#include "handshake.h"
#include "pool.h"
#include "report.h"
#include "settings.h"
#include "transport/dialer.h"
#include "transport/identity.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kFunction = "vyr::proglibs::ipc2::Connector::ConnectImpl";

}  // namespace

std::shared_ptr<Connection> ConnectToService(const std::string& serviceName,
                                             const std::string& expectedChecksum,
                                             const std::vector<std::string>& moduleNames,
                                             std::weak_ptr<IReceiver> receiver,
                                             ConnectError* connectError) {
  const Settings settings = Settings::Read();
  const TimePoint deadline = Clock::now() + settings.connectTimeout;
  Dialed dialed = Dial(serviceName, deadline, settings.connectTimeout);
  const std::string description = "service \"" + serviceName + "\" at " + dialed.where;
  if (connectError) *connectError = ConnectError{ConnectErrorKind::None, dialed.address, ""};
  const auto fail = [&](const std::string& why) {
    VYR_IPC_REPORT(kFunction, "Cannot connect to service \"%s\" at %s: %s", serviceName.c_str(),
                   dialed.where.c_str(), why.c_str());
    if (connectError) *connectError = ConnectErrorOf(dialed.address, why);
    return Connection::MakeUnconnected(Connection::Side::Client, description);
  };
  if (!dialed.stream) return fail(dialed.error);
  // A connection that cannot be watched could never be read: say why now, instead of a
  // connection that is lost at its start.
  if (std::string why; Pool::Instance().GetWatcher(why) == nullptr) return fail(why);

  // Who listens is checked before anything is sent: a name that another user took is not our
  // service.
  const PeerIdentity service = IdentifyService(*dialed.stream);
  const std::string untrusted = WhyNotTrusted(service, settings);
  if (!untrusted.empty()) return fail(untrusted);

  Hello hello;
  std::string missing;
  const std::string why = ReceiveHello(*dialed.stream, deadline, settings.connectTimeout,
                                       RefusalText(), expectedChecksum, moduleNames, hello,
                                       missing);
  if (!why.empty()) return fail(why);
  if (!missing.empty()) {
    VYR_IPC_REPORT(kFunction, "Service \"%s\" at %s does not serve the modules %s",
                   serviceName.c_str(), dialed.where.c_str(), missing.c_str());
  }

  std::shared_ptr<Connection> connection = Connection::MakeConnected(
      Connection::Side::Client, std::move(dialed.stream), service.credentials, settings,
      std::move(hello.modules), std::move(receiver), description);
  connection->AgreeCapabilities(hello.capabilities);
  connection->Start();
  return connection;
}

}  // namespace vyr::proglibs::ipc2
