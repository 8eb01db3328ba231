// The standard broker, which makes this library's proxies and stubs, and the broker aggregate.
#include <utility>

#include "vyr/iface/datetime/interfacebrokers.h"
#include "vyr/iface/zorvane/interfacebroker.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "zorvanestub.h"

namespace vyr::iface::zorvane {

namespace ipc2 = vyr::proglibs::ipc2;

// Members are destroyed before the virtual base, so zorvaneBroker goes before datetimeBroker.
InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

// Runs on the client, where ZorvaneMarshaller::Decode hands it to GetOrCreateProxy through a
// factory for an object id read from the wire.
std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeZorvaneProxy(
    int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<ZorvaneProxy>(objectId, std::move(handler), std::move(brokers));
}

// Reached from the connector's registration factory for the root object and from
// ZorvaneMarshaller::Encode for references sent later. Both turn away an empty implementation
// before calling, and this method passes on what it gets.
std::shared_ptr<ipc2::IStub> InterfaceBroker::makeZorvaneStub(
    void* objectKey, int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IZorvane> implementation) {
  // make_shared connects the stub's shared_from_this to the new ownership.
  return std::make_shared<ZorvaneStub>(objectKey, objectId, std::move(handler),
                                       std::move(brokers), std::move(implementation));
}

std::shared_ptr<IZorvane> InterfaceBroker::getZorvaneInstance(std::shared_ptr<ipc2::IStub> stub) {
  // The id behind `stub` came from the peer, so the stub may be empty or of another class. The
  // cast yields empty in both cases, and ZorvaneMarshaller::Decode then logs the failure and
  // returns an empty reference.
  const auto zorvaneStub = std::dynamic_pointer_cast<ZorvaneStub>(stub);
  return zorvaneStub ? zorvaneStub->GetImplementation() : nullptr;
}

// The roles are reversed for monitor clients: their home is the client, so the server makes this
// proxy and the client makes the stub below.
std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeMonitorClientProxy(
    int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers) {
  return std::make_shared<MonitorClientProxy>(objectId, std::move(handler), std::move(brokers));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeMonitorClientStub(
    void* objectKey, int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IMonitorClient> implementation) {
  return std::make_shared<MonitorClientStub>(objectKey, objectId, std::move(handler),
                                             std::move(brokers), std::move(implementation));
}

std::shared_ptr<IMonitorClient> InterfaceBroker::getMonitorClientInstance(
    std::shared_ptr<ipc2::IStub> stub) {
  // As for Zorvane, a reference that comes home is resolved to the implementation itself, not to a
  // proxy; an empty stub or one of another class gives an empty result.
  const auto monitorClientStub = std::dynamic_pointer_cast<MonitorClientStub>(stub);
  return monitorClientStub ? monitorClientStub->GetImplementation() : nullptr;
}

std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers() {
  // Both brokers are set before the aggregate is shared, because the marshallers and stub
  // factories dereference `zorvaneBroker` without testing it.
  auto brokers = std::make_shared<InterfaceBrokers>();
  brokers->datetimeBroker = std::make_unique<datetime::InterfaceBroker>();
  brokers->zorvaneBroker = std::make_unique<InterfaceBroker>();
  return brokers;
}

}  // namespace vyr::iface::zorvane
