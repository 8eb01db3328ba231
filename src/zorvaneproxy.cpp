// The proxies: every call on a remote IZorvane or IMonitorClient becomes one request and its
// reply; a proxy that is no longer used releases its remote object. Also the out-of-line
// destructors of the two interfaces.
#include "vyr/iface/zorvane/zorvaneproxy.h"

#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"

namespace vyr::iface::zorvane {

IZorvane::~IZorvane() = default;
IMonitorClient::~IMonitorClient() = default;

namespace {

namespace ipc2 = vyr::proglibs::ipc2;

constexpr const char* kComponent = "ZORVANE";

// A request of exactly `size` bytes with its header written.
std::shared_ptr<ipc2::ByteStream> BeginRequest(
    const std::shared_ptr<ipc2::ConnectionHandler>& handler, int size, int objectId,
    std::uint8_t moduleId, std::int32_t methodId) {
  auto request = handler->Allocate(size);
  // The forms of IntMarshaller and ByteMarshaller, written on the stream itself.
  ipc2::wire::PutInt32(*request, objectId);
  request->Write(&moduleId, 1);
  ipc2::wire::PutInt32(*request, methodId);
  return request;
}

// Gives a reply back to the runtime exactly once: through Give on the normal path, so that an
// exception of Free reaches the caller, or on the way out when reading the reply threw, so that
// the runtime gets every reply back.
class ReplyGuard {
 public:
  ReplyGuard(const std::shared_ptr<ipc2::ConnectionHandler>& handler,
             std::shared_ptr<ipc2::ByteStream>& reply)
      : handler_(handler), reply_(reply) {}
  ~ReplyGuard() {
    if (!given_) {
      try {
        handler_->Free(std::move(reply_));
      } catch (...) {
        // Another exception is already on its way to the caller.
      }
    }
  }
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  void Give() {
    given_ = true;
    handler_->Free(std::move(reply_));
  }

 private:
  // Both outlive the guard: they are the caller's.
  const std::shared_ptr<ipc2::ConnectionHandler>& handler_;
  std::shared_ptr<ipc2::ByteStream>& reply_;
  bool given_ = false;
};

// Sends a request whose reply carries no values and gives the reply back, empty or not.
void CallWithoutResults(const std::shared_ptr<ipc2::ConnectionHandler>& handler,
                        std::shared_ptr<ipc2::ByteStream> request) {
  auto reply = handler->Send(std::move(request), true);
  handler->Free(std::move(reply));
}

// The release request of a proxy, then its removal from the connection's table. An exception
// ends it where it was raised.
void SendRelease(const std::shared_ptr<ipc2::ConnectionHandler>& handler, int objectId,
                 std::uint8_t moduleId, std::int32_t methodId, std::int32_t count) {
  auto request = BeginRequest(handler, kReleaseRequestSize, objectId, moduleId, methodId);
  ipc2::IntMarshaller::Encode(request, count, handler);
  CallWithoutResults(handler, std::move(request));
  handler->RemoveProxy(objectId);
}

}  // namespace

// ZorvaneProxy

ZorvaneProxy::ZorvaneProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
                           std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(objectId),
      handler(std::move(handler)),
      brokers(std::move(brokers)),
      moduleId(this->handler->GetModuleId(kZorvaneModuleName)) {}

ZorvaneProxy::~ZorvaneProxy() {
  try {
    Release();
  } catch (...) {
    // The peer learns nothing more from a failed release; the proxy goes all the same.
  }
}

void ZorvaneProxy::registerMonitorClient(std::shared_ptr<IMonitorClient> client,
                                         const std::string& text) {
  const int size = kRequestHeaderSize + MonitorClientMarshaller::SizeOf(client) +
                   ipc2::StringMarshaller::SizeOf(text);
  auto request =
      BeginRequest(handler, size, objectId, moduleId, kMethodRegisterMonitorClient);
  MonitorClientMarshaller::Encode(request, std::move(client), handler, brokers);
  ipc2::StringMarshaller::Encode(request, text, handler);
  CallWithoutResults(handler, std::move(request));
}

bool ZorvaneProxy::getNextControllerError(LogMessage& message) {
  auto request = BeginRequest(handler, kRequestHeaderSize, objectId, moduleId,
                              kMethodGetNextControllerError);
  auto reply = handler->Send(std::move(request), true);
  ReplyGuard guard(handler, reply);
  if (!reply) {
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::ZorvaneProxy::getNextControllerError",
                kComponent,
                qor_sds_fatal(1, 11504,
                              "The connection was lost unexpectedly during method call but "
                              "'Zorvane.getNextControllerError' has a return value or out "
                              "params!"));
    guard.Give();
    return false;
  }
  const bool result = *reply->Read(1) != 0;  // BoolMarshaller's form
  // The caller's message is replaced once the whole reply was read (a reply that ends early
  // leaves it as it was), and before the reply is given back.
  message = LogMessageMarshaller::Decode(reply, handler, brokers);
  guard.Give();
  return result;
}

void ZorvaneProxy::signalServer() {
  CallWithoutResults(handler, BeginRequest(handler, kRequestHeaderSize, objectId, moduleId,
                                           kMethodSignalServer));
}

std::shared_ptr<ipc2::ConnectionHandler> ZorvaneProxy::GetConnectionHandler() const {
  return handler;
}

int ZorvaneProxy::GetObjectId() const { return objectId; }

void ZorvaneProxy::IncreaseReferenceCount() {
  std::lock_guard lock(countLock);
  ++referenceCount;
}

void ZorvaneProxy::Release() {
  // Only the destructor calls this, when no other holder is left: no lock needed for the count.
  SendRelease(handler, objectId, moduleId, kMethodReleaseZorvane, referenceCount);
}

// MonitorClientProxy

MonitorClientProxy::MonitorClientProxy(int objectId,
                                       std::shared_ptr<ipc2::ConnectionHandler> handler,
                                       std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(objectId),
      handler(std::move(handler)),
      brokers(std::move(brokers)),
      moduleId(this->handler->GetModuleId(kZorvaneModuleName)) {}

MonitorClientProxy::~MonitorClientProxy() {
  try {
    Release();
  } catch (...) {
    // The peer learns nothing more from a failed release; the proxy goes all the same.
  }
}

void MonitorClientProxy::deliverLogMessage(const LogMessage& message) {
  CallWithoutResults(handler, MakeDeliveryRequest(message));
}

std::shared_ptr<ipc2::ByteStream> MonitorClientProxy::MakeDeliveryRequest(
    const LogMessage& message) {
  const int size = kRequestHeaderSize + LogMessageMarshaller::SizeOf(message);
  auto request = BeginRequest(handler, size, objectId, moduleId, kMethodDeliverLogMessage);
  LogMessageMarshaller::Encode(request, message, handler, brokers);
  return request;
}

std::shared_ptr<ipc2::ConnectionHandler> MonitorClientProxy::GetConnectionHandler() const {
  return handler;
}

int MonitorClientProxy::GetObjectId() const { return objectId; }

void MonitorClientProxy::IncreaseReferenceCount() {
  std::lock_guard lock(countLock);
  ++referenceCount;
}

void MonitorClientProxy::Release() {
  // Only the destructor calls this, when no other holder is left: no lock needed for the count.
  SendRelease(handler, objectId, moduleId, kMethodReleaseMonitorClient, referenceCount);
}

}  // namespace vyr::iface::zorvane
