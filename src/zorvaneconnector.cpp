// The connector: IZorvane's static operations, the version agreement and the publication of the
// service through the IPC runtime.
#include "zorvaneconnector.h"

#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/version.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"

// A trace carries no message of its own: its format is the empty text.
#pragma GCC diagnostic ignored "-Wformat-zero-length"

namespace vyr::iface::zorvane {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;

constexpr const char* kComponent = "ZORVANE";
constexpr const char* kServiceName = "ZORVANE";
// What a client expects the server to announce.
constexpr const char* kClientVersion = "3.1.0";
// The version on the wire is the release's: a new release that changes it changes both.
static_assert(std::string_view(kClientVersion) == VYR_ZORVANE_VERSION_STRING);
// Announced by every publication; it names this revision of the wire protocol.
constexpr const char* kProtocolChecksum = "7C3A91E05B2D48F6A1E9C04D3B7F5268";

std::vector<std::string> ModuleNames() { return {kZorvaneModuleName, "datetime"}; }

// The runtime's kinds of connect failure as the binding tells them.
ConnectFailure FailureOf(ipc2::ConnectErrorKind kind) {
  switch (kind) {
    case ipc2::ConnectErrorKind::None: return ConnectFailure::None;
    case ipc2::ConnectErrorKind::NoService: return ConnectFailure::NoService;
    case ipc2::ConnectErrorKind::DirectoryRefused: return ConnectFailure::DirectoryRefused;
    case ipc2::ConnectErrorKind::Refused: return ConnectFailure::Refused;
    case ipc2::ConnectErrorKind::NotTrusted: return ConnectFailure::NotTrusted;
    case ipc2::ConnectErrorKind::Busy: return ConnectFailure::Busy;
    case ipc2::ConnectErrorKind::Other: return ConnectFailure::Other;
  }
  return ConnectFailure::Other;
}

void Trace(const char* file, int line, const char* function) {
  if (trace_enabled(2)) qor_trc_log(file, line, function, kComponent, qor_trc_msg(""));
}

// The stub factory of a publication. It reads the implementation when the runtime calls it, so
// that a connection accepted after a new registration serves the new implementation. It holds
// the connector weakly: the connector owns the runtime's publication, which owns this factory.
struct RegistrationStubFactory {
  std::weak_ptr<IZorvaneConnector> connector;
  std::shared_ptr<InterfaceBrokers> brokers;

  std::shared_ptr<ipc2::IStub> operator()(void* key, int objectId,
                                          std::shared_ptr<ipc2::ConnectionHandler> handler) const {
    const auto owner = connector.lock();
    if (!owner) return nullptr;
    auto implementation = owner->CurrentImplementation();
    // Between a withdrawal and the end of its connections there is nothing to serve.
    if (!implementation) return nullptr;
    return brokers->zorvaneBroker->makeZorvaneStub(key, objectId, std::move(handler), brokers,
                                                   std::move(implementation));
  }
};

// Made when the library is loaded, released when it is unloaded.
const std::shared_ptr<IZorvaneConnector> processConnector = std::make_shared<IZorvaneConnector>();

}  // namespace

IZorvaneConnector::IZorvaneConnector() = default;
IZorvaneConnector::~IZorvaneConnector() {
  // While the process ends the other threads were stopped wherever they were: nothing is
  // released then, so no lock is taken.
  if (IsProcessEnding()) {
    new (&keptAtExit.implementation) std::shared_ptr<IZorvane>(std::move(serverImplementation));
  }
}

std::shared_ptr<IZorvaneConnector> IZorvaneConnector::Instance() { return processConnector; }

std::shared_ptr<IZorvane> IZorvaneConnector::Connect(std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect(std::string(), std::move(brokers));
}

std::shared_ptr<IZorvane> IZorvaneConnector::Connect(const std::string& text,
                                                     std::shared_ptr<InterfaceBrokers> brokers,
                                                     ConnectResult* result) {
  ipc2::ConnectError connectError;
  const auto handler = ConnectImpl(kServiceName, text, ModuleNames(), connectError);
  const auto fail = [&](ConnectFailure failure, std::string reason) {
    if (result) *result = ConnectResult{nullptr, failure, connectError.where, std::move(reason)};
    return nullptr;
  };

  auto request = handler->Allocate(kRequestHeaderSize);
  ipc2::IntMarshaller::Encode(request, 0, handler);
  ipc2::ByteMarshaller::Encode(request, 0, handler);
  ipc2::IntMarshaller::Encode(request, kMethodVersionQuery, handler);
  auto reply = handler->Send(request, true);
  if (!reply) {
    // No server answered; the runtime has said why. Nothing can be read from an empty reply.
    handler->Free(reply);
    if (connectError.kind == ipc2::ConnectErrorKind::None) {
      return fail(ConnectFailure::BadReply, "the service gave no answer to the version query");
    }
    return fail(FailureOf(connectError.kind), connectError.reason);
  }

  std::shared_ptr<IZorvane> root;
  std::string serverVersion;
  try {
    root = ZorvaneMarshaller::Decode(reply, handler, brokers);
    serverVersion = ipc2::StringMarshaller::Decode(reply, handler);
  } catch (const ipc2::DecodeError& error) {
    // A reply that ends early comes from a server that does not speak this protocol.
    handler->Free(reply);
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvaneConnector::Connect", kComponent,
                qor_sds_fatal(1, 11504, "Malformed reply to the version query: %s", error.what()));
    return fail(ConnectFailure::BadReply,
                std::string("malformed reply to the version query: ") + error.what());
  }
  handler->Free(reply);

  if (serverVersion != kClientVersion) {
    const std::string message = "Server version differs from client version (" + serverVersion +
                                " != " + kClientVersion + ")";
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvaneConnector::Connect", kComponent,
                qor_sds_fatal(1, 11504, "%s", message.c_str()));
  }
  if (result) *result = ConnectResult{root, ConnectFailure::None, connectError.where, ""};
  return root;
}

void IZorvaneConnector::RegisterServer(std::shared_ptr<IZorvane> implementation, bool flag,
                                       std::shared_ptr<InterfaceBrokers> brokers) {
  void* const objectKey = static_cast<void*>(implementation.get());
  // The implementation replaced here is released at the end of this call, outside the mutex.
  const auto previous = ExchangeImplementation(std::move(implementation));
  SetProtocolChecksum(kProtocolChecksum);
  RegistrationStubFactory factory{
      std::static_pointer_cast<IZorvaneConnector>(shared_from_this()), std::move(brokers)};
  RegisterServerImpl(kServiceName, flag, kZorvaneInterfaceName, objectKey, std::move(factory),
                     ModuleNames());
}

void IZorvaneConnector::UnregisterServer() {
  UnregisterServerImpl();
  const auto previous = ExchangeImplementation(nullptr);
}

std::shared_ptr<IZorvane> IZorvaneConnector::CurrentImplementation() const {
  std::lock_guard lock(implementationMutex);
  return serverImplementation;
}

std::shared_ptr<IZorvane> IZorvaneConnector::ExchangeImplementation(
    std::shared_ptr<IZorvane> implementation) {
  std::lock_guard lock(implementationMutex);
  std::swap(serverImplementation, implementation);
  return implementation;
}

// IZorvane's static operations.

std::shared_ptr<IZorvane> IZorvane::Connect() {
  Trace(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvane::Connect");
  return IZorvaneConnector::Instance()->Connect(MakeInterfaceBrokers());
}

ConnectResult IZorvane::ConnectWithReason(std::shared_ptr<InterfaceBrokers> brokers) {
  Trace(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvane::ConnectWithReason");
  ConnectResult result;
  IZorvaneConnector::Instance()->Connect(std::string(),
                                         brokers ? std::move(brokers) : MakeInterfaceBrokers(),
                                         &result);
  return result;
}

std::shared_ptr<IZorvane> IZorvane::ConnectUsingBrokers(std::shared_ptr<InterfaceBrokers> brokers) {
  Trace(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvane::ConnectUsingBrokers");
  return IZorvaneConnector::Instance()->Connect(std::move(brokers));
}

void IZorvane::RegisterServer(std::shared_ptr<IZorvane> implementation) {
  IZorvaneConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                MakeInterfaceBrokers());
}

void IZorvane::RegisterServerUsingBrokers(std::shared_ptr<IZorvane> implementation,
                                          std::shared_ptr<InterfaceBrokers> brokers) {
  IZorvaneConnector::Instance()->RegisterServer(std::move(implementation), false,
                                                std::move(brokers));
}

void IZorvane::UnregisterServer() {
  Trace(__FILE__, __LINE__, "vyr::iface::zorvane::IZorvane::UnregisterServer");
  IZorvaneConnector::Instance()->UnregisterServer();
}

}  // namespace vyr::iface::zorvane
