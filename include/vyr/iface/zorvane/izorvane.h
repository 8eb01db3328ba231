// IZorvane: the Zorvane service, through which a controller's log entries reach the processes
// that want them.
//
// A client gets the service with Connect and calls it; the calls travel to the service process,
// which implements IZorvane and publishes it with RegisterServer:
//
//   auto service = vyr::iface::zorvane::IZorvane::Connect();
//   if (service) service->registerMonitorClient(std::make_shared<MyClient>(), "my-monitor");
//
// Every call is synchronous. Threading: a client may call the service from any thread, also
// from several at once; an implementation's operations run on threads of the IPC runtime.
// Objects are always held by shared reference.
#pragma once

#include <memory>
#include <string>

#include "vyr/iface/zorvane/connectresult.h"
#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::iface::zorvane {

struct InterfaceBrokers;

class VYR_ZORVANE_API IZorvane {
 public:
  // Hands the service a callback; `text` names the client.
  virtual void registerMonitorClient(std::shared_ptr<IMonitorClient> client,
                                     const std::string& text) = 0;
  // The next queued controller error: true and the entry in `message`, or false.
  virtual bool getNextControllerError(LogMessage& message) = 0;
  // A call that carries nothing; what the service does on it is the service's.
  virtual void signalServer() = 0;
  virtual ~IZorvane();

  // Connects to the published service. Empty when no service could be reached; a service of
  // another version is reported and still returned.
  static std::shared_ptr<IZorvane> Connect();
  static std::shared_ptr<IZorvane> ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers);
  // Connect, and why no service could be reached (connectresult.h): the same connection and
  // reports, with the failure's kind, where the service was looked for and the reason.
  // `brokers`: those of ConnectUsingBrokers; empty, the default ones.
  static ConnectResult ConnectWithReason(std::shared_ptr<InterfaceBrokers> brokers = nullptr);

 protected:
  // Publishes `implementation` as the service of this process; publishing again replaces it.
  static void RegisterServer(std::shared_ptr<IZorvane> implementation);
  static void RegisterServerUsingBrokers(std::shared_ptr<IZorvane> implementation,
                                         std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the service and releases the implementation.
  static void UnregisterServer();
};

}  // namespace vyr::iface::zorvane
