// ZorvaneProxy and MonitorClientProxy: the stand-ins, in one process, for an object that lives in
// the process at the other end of one connection. A ZorvaneProxy stands in a client for the
// service's IZorvane object, a MonitorClientProxy stands in the service for a client's
// IMonitorClient callback.
//
// Each call becomes one request, sent with Send(request, true), and its reply, which the proxy
// always gives back with Free (also when reading it fails). Proxies are made only by the
// brokers, when the runtime needs one for an object id; a program meets them as the interface
// it was handed, and may cast to the proxy class to reach its connection:
//
//   auto proxy = std::dynamic_pointer_cast<MonitorClientProxy>(client);
//   if (proxy && !proxy->GetConnectionHandler()->IsConnected()) { /* the client is gone */ }
//
// Lifetime: when the last reference goes, the destructor sends one release request carrying the
// proxy's count, gives its reply back and makes the connection forget the proxy with
// RemoveProxy. An exception of any of these ends the release where it was raised and is
// discarded. A lost connection does not end a proxy: later calls go through Send like any other
// and give an empty reply.
//
// Threading: calls may come from any thread, also from several at once; they take no lock.
// The count is raised by the runtime under `countLock`; everything else is fixed at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/iproxy.h"

namespace vyr::iface::zorvane {

struct InterfaceBrokers;

class VYR_ZORVANE_API ZorvaneProxy : public IZorvane, public proglibs::ipc2::IProxy {
 public:
  // `objectId` is the id of the peer's stub; asks the handler for the module id of "zorvane".
  ZorvaneProxy(int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
               std::shared_ptr<InterfaceBrokers> brokers);
  ~ZorvaneProxy() override;

  // An empty `client` is passed on as it is; the peer reads it as an empty reference. A lost
  // connection is not reported: the call returns normally.
  void registerMonitorClient(std::shared_ptr<IMonitorClient> client,
                             const std::string& text) override;
  // The service's answer; `message` is replaced by the service's message also when the answer
  // is false. When the connection is lost the loss is reported, false is returned and
  // `message` is left as it was.
  bool getNextControllerError(LogMessage& message) override;
  // A lost connection is not reported: the call returns normally.
  void signalServer() override;

  virtual std::shared_ptr<proglibs::ipc2::ConnectionHandler> GetConnectionHandler() const;

  int GetObjectId() const override;
  void IncreaseReferenceCount() override;

 protected:
  // Sends the release request (method 1) with the count, gives the reply back and leaves the
  // connection's table. Called once, by the destructor.
  virtual void Release();

 private:
  const int objectId;
  const std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  const std::uint8_t moduleId;
  std::int32_t referenceCount = 1;  // raised under countLock; read unlocked by Release alone
  std::mutex countLock;
};

class VYR_ZORVANE_API MonitorClientProxy : public IMonitorClient, public proglibs::ipc2::IProxy {
 public:
  MonitorClientProxy(int objectId, std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  ~MonitorClientProxy() override;

  // A lost connection is not reported: the call returns normally.
  void deliverLogMessage(const LogMessage& message) override;

  // The request that deliverLogMessage sends for `message`, header and all, not sent: for
  // PipelinedDelivery, which sends it without waiting for the reply.
  std::shared_ptr<proglibs::ipc2::ByteStream> MakeDeliveryRequest(const LogMessage& message);

  virtual std::shared_ptr<proglibs::ipc2::ConnectionHandler> GetConnectionHandler() const;

  int GetObjectId() const override;
  void IncreaseReferenceCount() override;

 protected:
  // As ZorvaneProxy::Release, with method 5.
  virtual void Release();

 private:
  const int objectId;
  const std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler;
  const std::shared_ptr<InterfaceBrokers> brokers;
  const std::uint8_t moduleId;
  std::int32_t referenceCount = 1;  // raised under countLock; read unlocked by Release alone
  std::mutex countLock;
};

}  // namespace vyr::iface::zorvane
