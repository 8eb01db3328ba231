// Connector: opens connections to a published service and publishes one.
//
//   client:  handler = connector->ConnectImpl("SERVICE", "", {"module", ...});
//   server:  connector->SetProtocolChecksum("0123...");
//            connector->RegisterServerImpl("SERVICE", false, "Interface", key, factory, modules);
//
// A Connector is always owned by a shared reference (the runtime's threads hold it while they
// call back into it). It also receives the runtime's notices through IReceiver and
// Ipc::IServerListener; their default operations are the runtime's own and need no override.
//
// The live runtime: a service name is a plain name (letters, digits, '.', '_', '-', at most 64,
// not starting with '.') that maps to a Unix socket in the runtime directory; peers must run as
// the same user unless the settings allow more. Settings are environment variables, see
// settings.h. Failures are reported through the diagnostics library under the component "IPC2".
// On a client, GetModuleId of a module the server does not serve gives 0 and a report.
//
// Threading: every operation may be called from any thread. Registration and withdrawal of one
// connector are serialised by the runtime. Destroying a connector withdraws its service and
// closes the connections it accepted; it joins no thread, so it may happen on a runtime thread
// or while the process exits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/connecterror.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class ByteStream;

// Notices about the requests and connections of a connector.
class VYR_IPC2_API IReceiver {
 public:
  IReceiver();
  virtual ~IReceiver();
  // Called for every request that arrives, before it is served.
  virtual void LogCall(std::shared_ptr<ConnectionHandler> handler, int objectId);
  // Serves one request that arrived on `handler`: finds the stub of its object id and hands it
  // the rest. Gives the reply, or an empty reference when nothing served it.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler);
  // Called once when a connection of this connector is lost.
  virtual void Disconnected(std::shared_ptr<ConnectionHandler> handler);
};

namespace Ipc {

// A connection that a server accepted, after its handshake.
struct DataConnection {
  std::shared_ptr<ConnectionHandler> handler;
  PeerCredentials peer;
};

// Notices about a published service.
class VYR_IPC2_API IServerListener {
 public:
  IServerListener();
  virtual ~IServerListener();
  // A client connected and passed the peer check and the handshake.
  virtual void ClientConnected(DataConnection connection);
  // The service stopped listening.
  virtual void Disconnected();
};

}  // namespace Ipc

class VYR_IPC2_API Connector : public IReceiver,
                               public Ipc::IServerListener,
                               public std::enable_shared_from_this<Connector> {
 public:
  Connector();
  ~Connector() override;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Opens a connection to the service published under `serviceName`. `expectedChecksum`, when
  // not empty, must equal the server's protocol checksum. Never empty: when no connection can be
  // made the handler is not connected and every Send on it gives an empty reply; the failure is
  // reported once.
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName,
                                                 const std::string& expectedChecksum,
                                                 const std::vector<std::string>& moduleNames);
  // The same, and `error` says why no connection was made (kind None when connected) and where
  // the service was looked for.
  std::shared_ptr<ConnectionHandler> ConnectImpl(const std::string& serviceName,
                                                 const std::string& expectedChecksum,
                                                 const std::vector<std::string>& moduleNames,
                                                 ConnectError& error);

  // The checksum that the next publication announces in its handshake.
  void SetProtocolChecksum(const std::string& checksum);

  // Publishes under `serviceName`: on each accepted connection the root stub, object id 0, is
  // made by factory(objectKey, 0, handler) and registered under (objectKey, interfaceName).
  // Publishing again replaces the earlier publication. `flag` is reserved and must be false.
  void RegisterServerImpl(const std::string& serviceName, bool flag,
                          const std::string& interfaceName, void* objectKey, StubFactory factory,
                          const std::vector<std::string>& moduleNames);

  // Stops listening, removes the service's socket and closes its connections.
  void UnregisterServerImpl();

  using IReceiver::Disconnected;
  using Ipc::IServerListener::Disconnected;

 protected:
  // True while the process exits with the other threads already stopped, wherever they were
  // (Windows: while the libraries' unload notices run at exit); always false elsewhere. A
  // destructor of a process-wide connector then keeps what it owns instead of releasing it:
  // releasing may take a lock that a stopped thread holds.
  static bool IsProcessEnding();

 private:
  class State;
  std::shared_ptr<State> state_;
};

}  // namespace vyr::proglibs::ipc2
