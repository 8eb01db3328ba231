// ZorvaneStub and MonitorClientStub: serve one local object (the service's IZorvane
// implementation, or a client's IMonitorClient callback) to one connection under an object id.
//
// The runtime hands each request addressed to the stub's id to Receive, positioned at the module
// id; the stub reads the arguments, gives the request back with Free, calls the implementation
// and returns a reply of exactly the size it writes. A method id that the stub does not serve is
// reported ("Unsupported method"): no reply, and the request is not given back. A request that
// ends early raises the runtime's DecodeError out of Receive (the runtime answers the caller);
// the stub catches nothing.
//
// Lifetime: made only by the brokers, always owned by a shared reference (the release request
// needs one to itself); the stub keeps its implementation alive. Its count starts at 1, is
// raised by the runtime and lowered by the peer's release requests through the runtime's
// DecreaseStubReferenceCount.
//
// Threading: the runtime may call Receive and the count operations on several threads at once;
// the count is atomic, everything else is fixed at construction.
#pragma once

#include <atomic>
#include <memory>

#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace vyr::iface::zorvane {

struct InterfaceBrokers;

class ZorvaneStub : public proglibs::ipc2::IStub,
                    public std::enable_shared_from_this<ZorvaneStub> {
 public:
  ZorvaneStub(void* objectKey, int objectId,
              std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
              std::shared_ptr<InterfaceBrokers> brokers,
              std::shared_ptr<IZorvane> implementation);
  ~ZorvaneStub() override;

  int GetObjectId() const override;
  void* GetObject() const override;
  // Serves the method ids 0 (version query) to 4.
  std::shared_ptr<proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<proglibs::ipc2::ByteStream> request,
      std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  // A count below zero is reported ("Negative reference count") and returned as it is.
  int DecreaseReferenceCount(int count) override;
  bool IsValid() const override;

  std::shared_ptr<IZorvane> GetImplementation() const;

 private:
  void* const objectKey;
  const int objectId;
  const std::shared_ptr<IZorvane> implementation;
  const std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  std::atomic<int> referenceCount{1};
};

class MonitorClientStub : public proglibs::ipc2::IStub,
                          public std::enable_shared_from_this<MonitorClientStub> {
 public:
  MonitorClientStub(void* objectKey, int objectId,
                    std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                    std::shared_ptr<InterfaceBrokers> brokers,
                    std::shared_ptr<IMonitorClient> implementation);
  ~MonitorClientStub() override;

  int GetObjectId() const override;
  void* GetObject() const override;
  // Serves the method ids 5 and 6.
  std::shared_ptr<proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<proglibs::ipc2::ByteStream> request,
      std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler) override;
  void IncreaseReferenceCount() override;
  // A count below zero is reported ("Negative reference count") and returned as it is.
  int DecreaseReferenceCount(int count) override;
  bool IsValid() const override;

  std::shared_ptr<IMonitorClient> GetImplementation() const;

 private:
  void* const objectKey;
  const int objectId;
  const std::shared_ptr<IMonitorClient> implementation;
  const std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  std::atomic<int> referenceCount{1};
};

}  // namespace vyr::iface::zorvane
