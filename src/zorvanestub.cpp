// The stubs: a request becomes a call on the local implementation and a reply; the version query
// is answered; the peer's release requests count the stub down.
#include "zorvanestub.h"

#include <cstdint>
#include <string>
#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"

namespace vyr::iface::zorvane {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;

constexpr const char* kComponent = "ZORVANE";

// Passes over the module id and gives the method id, the four bytes that IntMarshaller wrote.
std::int32_t ReadMethodId(ipc2::ByteStream& request) {
  // The stream has to stand just behind the 4-byte object id. One byte is passed over and four are
  // read, which completes the 9-byte header and leaves the position at the first argument. The
  // function therefore runs once per request, before any argument is decoded.
  request.Read(1);
  return ipc2::wire::GetInt32(request);
}

void ReportUnsupportedMethod(int line, const char* function) {
  qor_sds_log(__FILE__, line, function, kComponent, qor_sds_fatal(1, 11504, "Unsupported method"));
}

// Lowers `count` by `by` and reports a count below zero. The arithmetic wraps instead of
// overflowing, since `by` comes off the wire.
int Decrease(std::atomic<int>& count, int by, int line, const char* function) {
  // Subtracting and fetching the old value is one atomic step, so two releases at the same time
  // cannot both start from the same count.
  const int before = count.fetch_sub(by);
  // Worked out from the value fetched above, not by reading the count again, which another thread
  // may have changed meanwhile. With 3 before and 2 released, 1 is left; with 1 before and 3
  // released, the result is -2 and is reported.
  const int left =
      static_cast<int>(static_cast<unsigned>(before) - static_cast<unsigned>(by));
  if (left < 0) {
    qor_sds_log(__FILE__, line, function, kComponent,
                qor_sds_fatal(1, 11504, "Negative reference count"));
  }
  // A negative result is returned as it is, and the count itself also stays below zero.
  return left;
}

}  // namespace

// ZorvaneStub

ZorvaneStub::ZorvaneStub(void* objectKey, int objectId,
                         std::shared_ptr<ipc2::ConnectionHandler> handler,
                         std::shared_ptr<InterfaceBrokers> brokers,
                         std::shared_ptr<IZorvane> implementation)
    : objectKey(objectKey),
      objectId(objectId),
      implementation(std::move(implementation)),
      handler(std::move(handler)),
      brokers(std::move(brokers)) {}

ZorvaneStub::~ZorvaneStub() = default;

int ZorvaneStub::GetObjectId() const { return objectId; }
// The key is a plain pointer that the stub stores and hands out but does not dereference. What
// keeps the implementation alive is the shared pointer beside it.
void* ZorvaneStub::GetObject() const { return objectKey; }
bool ZorvaneStub::IsValid() const { return true; }
std::shared_ptr<IZorvane> ZorvaneStub::GetImplementation() const { return implementation; }

void ZorvaneStub::IncreaseReferenceCount() { referenceCount.fetch_add(1); }

// Returns what is left after the release. The stub takes no step of its own at zero; acting on the
// result is up to the caller.
int ZorvaneStub::DecreaseReferenceCount(int count) {
  return Decrease(referenceCount, count, __LINE__,
                  "vyr::iface::zorvane::ZorvaneStub::DecreaseReferenceCount");
}

// Known methods share one pattern: decode the arguments, give the request back, call the
// implementation, then allocate the reply. Arguments must be decoded first, because Free takes the
// request away. Exceptions are not caught here, so one thrown by the implementation leaves Receive
// without a reply.
std::shared_ptr<ipc2::ByteStream> ZorvaneStub::Receive(
    std::shared_ptr<ipc2::ByteStream> request,
    std::shared_ptr<ipc2::ConnectionHandler> connection) {
  std::shared_ptr<ipc2::ByteStream> reply;
  switch (ReadMethodId(*request)) {
    case kMethodVersionQuery: {
      // The size is computed from the same two values that are encoded below; a value added to the
      // answer has to be added in both places.
      const int size = ZorvaneMarshaller::SizeOf(implementation) +
                       ipc2::StringMarshaller::SizeOf(kServerVersion);
      reply = connection->Allocate(size);
      connection->Free(std::move(request));
      ZorvaneMarshaller::Encode(reply, implementation, connection, brokers);
      ipc2::StringMarshaller::Encode(reply, kServerVersion, connection);
      break;
    }
    case kMethodReleaseZorvane: {
      const std::int32_t count = ipc2::IntMarshaller::Decode(request, connection);
      // Held until Receive returns: the runtime may drop the stub from its table here.
      const auto self = shared_from_this();
      // The count is the proxy's whole reference count, sent once from its destructor, so a single
      // request can take back several references.
      handler->DecreaseStubReferenceCount(self, count, kZorvaneInterfaceName);
      reply = connection->Allocate(0);
      connection->Free(std::move(request));
      break;
    }
    case kMethodRegisterMonitorClient: {
      // An empty client (reported by the marshaller) is handed on as it came.
      auto client = MonitorClientMarshaller::Decode(request, connection, brokers);
      // The order of decoding is fixed by ZorvaneProxy::registerMonitorClient, which writes the
      // client first and the text second. Swapping the two reads would misread both.
      const std::string text = ipc2::StringMarshaller::Decode(request, connection);
      connection->Free(std::move(request));
      implementation->registerMonitorClient(std::move(client), text);
      // A reply of size 0 still matters: it is what the waiting proxy gets back, and it is made
      // only after the implementation has returned.
      reply = connection->Allocate(0);
      break;
    }
    case kMethodGetNextControllerError: {
      // Starts as a default message for the implementation to fill. It is sent back even when the
      // result is false, because the proxy decodes a message in either case.
      LogMessage message;
      connection->Free(std::move(request));
      const bool result = implementation->getNextControllerError(message);
      // The reply can be sized only after the call, since the length of the message depends on
      // what the implementation put into it.
      reply = connection->Allocate(ipc2::BoolMarshaller::SizeOf(result) +
                                   LogMessageMarshaller::SizeOf(message));
      // The flag goes before the message, as the proxy reads one byte, tests it against zero and
      // decodes the message from the rest.
      const std::uint8_t flag = result ? 1 : 0;  // BoolMarshaller's form
      reply->Write(&flag, 1);
      LogMessageMarshaller::Encode(reply, message, std::move(connection), brokers);
      break;
    }
    case kMethodSignalServer:
      // This request is a bare header, so there is nothing to decode before it is given back.
      connection->Free(std::move(request));
      implementation->signalServer();
      reply = connection->Allocate(0);
      break;
    default:
      ReportUnsupportedMethod(__LINE__, "vyr::iface::zorvane::ZorvaneStub::Receive");
      break;
  }
  return reply;
}

// MonitorClientStub

MonitorClientStub::MonitorClientStub(void* objectKey, int objectId,
                                     std::shared_ptr<ipc2::ConnectionHandler> handler,
                                     std::shared_ptr<InterfaceBrokers> brokers,
                                     std::shared_ptr<IMonitorClient> implementation)
    : objectKey(objectKey),
      objectId(objectId),
      implementation(std::move(implementation)),
      handler(std::move(handler)),
      brokers(std::move(brokers)) {}

MonitorClientStub::~MonitorClientStub() = default;

int MonitorClientStub::GetObjectId() const { return objectId; }
void* MonitorClientStub::GetObject() const { return objectKey; }
bool MonitorClientStub::IsValid() const { return true; }
std::shared_ptr<IMonitorClient> MonitorClientStub::GetImplementation() const {
  return implementation;
}

void MonitorClientStub::IncreaseReferenceCount() { referenceCount.fetch_add(1); }

// Shares the arithmetic with ZorvaneStub but passes its own function name, so a negative count in
// the log shows which kind of stub it belongs to.
int MonitorClientStub::DecreaseReferenceCount(int count) {
  return Decrease(referenceCount, count, __LINE__,
                  "vyr::iface::zorvane::MonitorClientStub::DecreaseReferenceCount");
}

// Works like ZorvaneStub::Receive with a method set of its own. The ids run on across both
// interfaces, so an id served by the other stub, such as 4, matches no case here and is reported
// as unsupported.
std::shared_ptr<ipc2::ByteStream> MonitorClientStub::Receive(
    std::shared_ptr<ipc2::ByteStream> request,
    std::shared_ptr<ipc2::ConnectionHandler> connection) {
  std::shared_ptr<ipc2::ByteStream> reply;
  switch (ReadMethodId(*request)) {
    case kMethodReleaseMonitorClient: {
      // Read before the request is given back below, since the count lies in the request.
      const std::int32_t count = ipc2::IntMarshaller::Decode(request, connection);
      // Held until Receive returns: the runtime may drop the stub from its table here.
      const auto self = shared_from_this();
      handler->DecreaseStubReferenceCount(self, count, kMonitorClientInterfaceName);
      reply = connection->Allocate(0);
      connection->Free(std::move(request));
      break;
    }
    case kMethodDeliverLogMessage: {
      // The message lives only until the end of this case. An implementation that wants to keep it
      // has to copy it.
      const LogMessage message = LogMessageMarshaller::Decode(request, connection, brokers);
      connection->Free(std::move(request));
      implementation->deliverLogMessage(message);
      // Allocated after the delivery, so the peer's call does not complete before the
      // implementation has finished with the message.
      reply = connection->Allocate(0);
      break;
    }
    default:
      ReportUnsupportedMethod(__LINE__, "vyr::iface::zorvane::MonitorClientStub::Receive");
      break;
  }
  return reply;
}

}  // namespace vyr::iface::zorvane
