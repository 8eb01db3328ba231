// The date-time library's broker and its part of every broker aggregate.
//
// InterfaceBrokers is the aggregate that travels with every connection; each interface library
// that uses date-time values extends it with a virtual base, so that an aggregate holds one
// date-time part. Ownership: the aggregate owns its broker; aggregates are held by shared
// reference. Threading: brokers have no state; any thread.
#pragma once

#include <memory>

#include "vyr/iface/datetime/export.h"

namespace vyr::proglibs::ipc2 {
class ConnectionHandler;
class IProxy;
class IStub;
}  // namespace vyr::proglibs::ipc2

namespace vyr::iface::datetime {

class IDummy;
struct InterfaceBrokers;

class VYR_DATETIME_API InterfaceBroker {
 public:
  InterfaceBroker();
  virtual ~InterfaceBroker();
  virtual std::shared_ptr<proglibs::ipc2::IProxy> makeDummyProxy(
      int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  virtual std::shared_ptr<proglibs::ipc2::IStub> makeDummyStub(
      void* objectKey, int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IDummy> implementation);
  virtual std::shared_ptr<IDummy> getDummyInstance(std::shared_ptr<proglibs::ipc2::IStub> stub);
};

struct VYR_DATETIME_API InterfaceBrokers {
  InterfaceBrokers();
  virtual ~InterfaceBrokers();
  InterfaceBrokers(const InterfaceBrokers&) = delete;
  InterfaceBrokers& operator=(const InterfaceBrokers&) = delete;

  std::unique_ptr<InterfaceBroker> datetimeBroker;
};

}  // namespace vyr::iface::datetime
