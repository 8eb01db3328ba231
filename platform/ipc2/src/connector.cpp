// Connector, and the default notices of IReceiver and Ipc::IServerListener.
#include "vyr/proglibs/ipc2/connector.h"

#include <mutex>

#include "clientconnect.h"
#include "connection.h"
#include "transport/lifetime.h"
#include "publication.h"
#include "report.h"
#include "serve.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::proglibs::ipc2 {

std::shared_ptr<ByteStream> ServeRequest(std::shared_ptr<ByteStream> request,
                                         std::shared_ptr<ConnectionHandler> handler) {
  const std::int32_t objectId = wire::GetInt32(*request);
  std::shared_ptr<IStub> stub = handler->GetStub(objectId);
  if (!stub) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::IReceiver::Receive",
                   "A request for object id %d, which has no stub on this connection", objectId);
    return nullptr;
  }
  std::shared_ptr<ByteStream> reply = stub->Receive(std::move(request), handler);
  if (!reply) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::IReceiver::Receive",
                   "The stub of object id %d served no reply", objectId);
  }
  return reply;
}

IReceiver::IReceiver() = default;
IReceiver::~IReceiver() = default;
void IReceiver::LogCall(std::shared_ptr<ConnectionHandler>, int) {}
std::shared_ptr<ByteStream> IReceiver::Receive(std::shared_ptr<ByteStream> request,
                                               std::shared_ptr<ConnectionHandler> handler) {
  return ServeRequest(std::move(request), std::move(handler));
}
void IReceiver::Disconnected(std::shared_ptr<ConnectionHandler>) {}

namespace Ipc {
IServerListener::IServerListener() = default;
IServerListener::~IServerListener() = default;
void IServerListener::ClientConnected(DataConnection) {}
void IServerListener::Disconnected() {}
}  // namespace Ipc

// What a connector keeps: its publication and the connections accepted for it. Registration
// and withdrawal take `mutex`, which serialises them.
class Connector::State {
 public:
  std::mutex mutex;
  std::string checksum;                          // guarded by mutex
  std::shared_ptr<Publication> publication;      // guarded by mutex
  const std::shared_ptr<ServerConnections> connections = std::make_shared<ServerConnections>();
  // Set only while the process ends: the state then owns itself and is never destroyed.
  std::shared_ptr<State> keptAtExit;

  // Stops publishing and closes the accepted connections; gives true if it was published.
  bool Withdraw() {
    std::shared_ptr<Publication> stopped;
    {
      std::lock_guard lock(mutex);
      stopped = std::move(publication);
      if (stopped) stopped->Stop();
    }
    connections->CloseAll();
    return stopped != nullptr;
  }
};

Connector::Connector() : state_(std::make_shared<State>()) {}

Connector::~Connector() {
  // No thread is joined here: this may run on a runtime thread, or while the process exits.
  // While it exits (a process-wide connector of a library being unloaded), other threads may
  // have stopped inside the locks that withdrawing takes: the system closes what is left.
  // Releasing the state would take them too (its publication and connections end on
  // release), so it is kept: a cycle, made without allocating, since a stopped thread may hold
  // the heap's lock as well.
  if (ProcessIsEnding()) {
    state_->keptAtExit = state_;
    return;
  }
  state_->Withdraw();
}

bool Connector::IsProcessEnding() { return ProcessIsEnding(); }

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serviceName, const std::string& expectedChecksum,
    const std::vector<std::string>& moduleNames) {
  KeepLoaded(__builtin_return_address(0));  // the caller's stubs and proxies run on our threads
  return ConnectToService(serviceName, expectedChecksum, moduleNames, weak_from_this());
}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(
    const std::string& serviceName, const std::string& expectedChecksum,
    const std::vector<std::string>& moduleNames, ConnectError& error) {
  KeepLoaded(__builtin_return_address(0));
  return ConnectToService(serviceName, expectedChecksum, moduleNames, weak_from_this(), &error);
}

void Connector::SetProtocolChecksum(const std::string& checksum) {
  std::lock_guard lock(state_->mutex);
  state_->checksum = checksum;
}

void Connector::RegisterServerImpl(const std::string& serviceName, bool,
                                   const std::string& interfaceName, void* objectKey,
                                   StubFactory factory,
                                   const std::vector<std::string>& moduleNames) {
  KeepLoaded(__builtin_return_address(0));  // the caller's stubs run on our threads
  std::lock_guard lock(state_->mutex);
  // The earlier publication stops listening first; its connections stay and keep their stubs.
  if (state_->publication) {
    state_->publication->Stop();
    state_->publication.reset();
  }
  Publication::Config config{serviceName, interfaceName, objectKey,
                             std::move(factory), moduleNames, state_->checksum,
                             weak_from_this()};
  std::string error;
  state_->publication = Publication::Start(std::move(config), state_->connections, error);
  if (!state_->publication) {
    VYR_IPC_REPORT("vyr::proglibs::ipc2::Connector::RegisterServerImpl",
                   "Cannot publish service \"%s\": %s", serviceName.c_str(), error.c_str());
  }
}

void Connector::UnregisterServerImpl() {
  if (state_->Withdraw()) static_cast<Ipc::IServerListener*>(this)->Disconnected();
}

}  // namespace vyr::proglibs::ipc2
