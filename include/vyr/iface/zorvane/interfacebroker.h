// InterfaceBroker: the factory of this library's proxies and stubs, and the way back from a
// stub to the object it serves.
//
// The standard broker makes ZorvaneProxy, ZorvaneStub, MonitorClientProxy and
// MonitorClientStub; a program may derive its own and pass it in an aggregate to
// ConnectUsingBrokers or RegisterServerUsingBrokers. Stateless; called on the runtime's threads.
#pragma once

#include <memory>

#include "vyr/iface/zorvane/export.h"

namespace vyr::proglibs::ipc2 {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace vyr::proglibs::ipc2

namespace vyr::iface::zorvane {

class IMonitorClient;
class IZorvane;
struct InterfaceBrokers;

class VYR_ZORVANE_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
  InterfaceBroker(const InterfaceBroker&) = delete;
  InterfaceBroker& operator=(const InterfaceBroker&) = delete;

  virtual std::shared_ptr<proglibs::ipc2::IProxy> makeZorvaneProxy(
      int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<proglibs::ipc2::IStub> makeZorvaneStub(
      void* objectKey, int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IZorvane> implementation);
  // The implementation that a ZorvaneStub serves; empty for an empty or other stub.
  virtual std::shared_ptr<IZorvane> getZorvaneInstance(
      std::shared_ptr<proglibs::ipc2::IStub> stub);
  virtual std::shared_ptr<proglibs::ipc2::IProxy> makeMonitorClientProxy(
      int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<proglibs::ipc2::IStub> makeMonitorClientStub(
      void* objectKey, int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IMonitorClient> implementation);
  // The implementation that a MonitorClientStub serves; empty for an empty or other stub.
  virtual std::shared_ptr<IMonitorClient> getMonitorClientInstance(
      std::shared_ptr<proglibs::ipc2::IStub> stub);
};

}  // namespace vyr::iface::zorvane
