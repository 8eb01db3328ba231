// The Connector on Windows until the named-pipe transport is in: every part of the runtime
// that does not touch the operating system (messages, marshallers, tables, settings, frames)
// is built and tested, but a connection cannot be opened or published yet. ConnectImpl gives
// a handler that is not connected (every Send gives an empty reply) after one report, and
// RegisterServerImpl reports that it cannot publish, as they do when no transport works.
//
// Threading: every operation may be called from any thread; a handler's only state is its
// tables, which guard themselves.
#include <memory>
#include <string>

#include "objecttables.h"
#include "report.h"
#include "serve.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kNoTransport =
    "connections between processes are not available on this system yet";

// A client handler that never connected.
class UnconnectedHandler final : public ConnectionHandler,
                                 public std::enable_shared_from_this<UnconnectedHandler> {
 public:
  std::shared_ptr<ByteStream> Allocate(int size) override {
    if (size < 0) throw EncodeError("Allocate: negative size " + std::to_string(size));
    return std::make_shared<ByteStream>(static_cast<std::size_t>(size));
  }
  std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream>, bool) override { return nullptr; }
  void Free(std::shared_ptr<ByteStream>) override {}
  std::uint8_t GetModuleId(const std::string&) override { return 0; }
  bool IsServer() const override { return false; }
  std::shared_ptr<IStub> GetStub(int objectId) override { return tables_.GetStub(objectId); }
  std::shared_ptr<IStub> GetOrCreateStub(void* key, const std::string& interfaceName,
                                         StubFactory factory) override {
    return tables_.GetOrCreateStub(key, interfaceName, factory, shared_from_this());
  }
  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) override {
    return tables_.GetOrCreateProxy(objectId, factory, shared_from_this());
  }
  void RemoveProxy(int objectId) override { tables_.RemoveProxy(objectId); }
  void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                  const std::string&) override {
    std::shared_ptr<IStub> removed = tables_.DecreaseStubReferenceCount(stub, count);
    stub.reset();
    removed.reset();
  }
  bool IsConnected() const override { return false; }
  PeerCredentials GetPeerCredentials() const override { return {}; }
  void OnDisconnected(std::function<void()> callback) override { callback(); }

 private:
  ObjectTables tables_;
};

}  // namespace

std::shared_ptr<ByteStream> ServeRequest(std::shared_ptr<ByteStream> request,
                                         std::shared_ptr<ConnectionHandler> handler) {
  const std::int32_t objectId = wire::GetInt32(*request);
  std::shared_ptr<IStub> stub = handler->GetStub(objectId);
  if (!stub) return nullptr;
  return stub->Receive(std::move(request), handler);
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

class Connector::State {};

Connector::Connector() : state_(std::make_shared<State>()) {}
Connector::~Connector() = default;

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& serviceName,
                                                          const std::string&,
                                                          const std::vector<std::string>&) {
  VYR_IPC_REPORT("vyr::proglibs::ipc2::Connector::ConnectImpl",
                 "Cannot connect to service \"%s\": %s", serviceName.c_str(), kNoTransport);
  return std::make_shared<UnconnectedHandler>();
}

void Connector::SetProtocolChecksum(const std::string&) {}

void Connector::RegisterServerImpl(const std::string& serviceName, bool, const std::string&,
                                   void*, StubFactory, const std::vector<std::string>&) {
  VYR_IPC_REPORT("vyr::proglibs::ipc2::Connector::RegisterServerImpl",
                 "Cannot publish service \"%s\": %s", serviceName.c_str(), kNoTransport);
}

void Connector::UnregisterServerImpl() {}

}  // namespace vyr::proglibs::ipc2
