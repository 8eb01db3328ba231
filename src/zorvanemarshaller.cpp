// The wire forms of the service's records and of references to its remote objects.
#include <cstdint>
#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"

namespace vyr::iface::zorvane {
namespace {

namespace ipc2 = vyr::proglibs::ipc2;
using Stream = std::shared_ptr<ipc2::ByteStream>;
using Handler = std::shared_ptr<ipc2::ConnectionHandler>;

constexpr const char* kComponent = "ZORVANE";

// The date-time part of the aggregate; it shares ownership of the whole aggregate.
std::shared_ptr<datetime::InterfaceBrokers> DateTimePart(
    const std::shared_ptr<InterfaceBrokers>& brokers) {
  return brokers;
}

// A presence flag: one raw byte, 1 or 0 written; any non-zero byte reads as present.
void PutFlag(ipc2::ByteStream& stream, bool present) {
  const std::uint8_t byte = present ? 1 : 0;
  stream.Write(&byte, 1);
}
bool GetFlag(ipc2::ByteStream& stream) { return *stream.Read(1) != 0; }

// A reference's object id: four raw bytes, little-endian.
void PutObjectId(ipc2::ByteStream& stream, std::int32_t id) { ipc2::wire::PutInt32(stream, id); }
std::int32_t GetObjectId(ipc2::ByteStream& stream) { return ipc2::wire::GetInt32(stream); }

// The id to write for `object` on the side that is not its home: that of its proxy, when it is
// a proxy of this very connection; kNoObjectId for anything the peer could not resolve (an empty
// reference, a local object, a proxy of another connection).
template <class ProxyClass, class Interface>
std::int32_t ProxyObjectId(const std::shared_ptr<Interface>& object, const Handler& handler) {
  const auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(object);
  if (!proxy) return kNoObjectId;
  const auto ours = std::dynamic_pointer_cast<ProxyClass>(object);
  if (ours && ours->GetConnectionHandler() != handler) return kNoObjectId;
  return proxy->GetObjectId();
}

// The stub factories that Encode hands to GetOrCreateStub at the object's home.
struct ZorvaneStubFactory {
  std::shared_ptr<IZorvane> object;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ipc2::IStub> operator()(void* key, int objectId, Handler handler) const {
    return brokers->zorvaneBroker->makeZorvaneStub(key, objectId, std::move(handler), brokers,
                                                   object);
  }
};

struct MonitorClientStubFactory {
  std::shared_ptr<IMonitorClient> object;
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ipc2::IStub> operator()(void* key, int objectId, Handler handler) const {
    return brokers->zorvaneBroker->makeMonitorClientStub(key, objectId, std::move(handler),
                                                         brokers, object);
  }
};

// The proxy factories that Decode hands to GetOrCreateProxy on the other side.
struct ZorvaneProxyFactory {
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ipc2::IProxy> operator()(int objectId, Handler handler) const {
    return brokers->zorvaneBroker->makeZorvaneProxy(objectId, std::move(handler), brokers);
  }
};

struct MonitorClientProxyFactory {
  std::shared_ptr<InterfaceBrokers> brokers;
  std::shared_ptr<ipc2::IProxy> operator()(int objectId, Handler handler) const {
    return brokers->zorvaneBroker->makeMonitorClientProxy(objectId, std::move(handler), brokers);
  }
};

}  // namespace

// LogTypeMarshaller

void LogTypeMarshaller::Encode(Stream stream, LogType value, Handler) {
  ipc2::wire::PutInt32(*stream, static_cast<std::int32_t>(value));
}

LogType LogTypeMarshaller::Decode(Stream stream, Handler) {
  // Every value comes back as it was written, named or not.
  return static_cast<LogType>(ipc2::wire::GetInt32(*stream));
}

int LogTypeMarshaller::SizeOf(LogType) { return 4; }

// JobAttributesMarshaller

void JobAttributesMarshaller::Encode(Stream stream, const JobAttributes& value, Handler handler,
                                     std::shared_ptr<InterfaceBrokers>) {
  using ipc2::BoolMarshaller;
  using ipc2::IntMarshaller;
  using ipc2::StringMarshaller;
  IntMarshaller::Encode(stream, value.getMediaWidth(), handler);
  IntMarshaller::Encode(stream, value.getMediaHeight(), handler);
  IntMarshaller::Encode(stream, value.getMediaWeight(), handler);
  StringMarshaller::Encode(stream, value.getMediaName(), handler);
  BoolMarshaller::Encode(stream, value.getIsDuplex(), handler);
  StringMarshaller::Encode(stream, value.getOutputMri(), handler);
  StringMarshaller::Encode(stream, value.getStaple(), handler);
  StringMarshaller::Encode(stream, value.getFold(), handler);
  StringMarshaller::Encode(stream, value.getPunch(), handler);
  StringMarshaller::Encode(stream, value.getMediaType(), handler);
  StringMarshaller::Encode(stream, value.getMediaColor(), handler);
  IntMarshaller::Encode(stream, value.getMediaPunchCount(), handler);
  IntMarshaller::Encode(stream, value.getMediaCyclicity(), handler);
  BoolMarshaller::Encode(stream, value.getIsTabInclusiveMedia(), handler);
  BoolMarshaller::Encode(stream, value.getIsInsertMedia(), handler);
  StringMarshaller::Encode(stream, value.getMediaFeedDirection(), handler);
}

JobAttributes JobAttributesMarshaller::Decode(Stream stream, Handler handler,
                                              std::shared_ptr<InterfaceBrokers>) {
  using ipc2::BoolMarshaller;
  using ipc2::IntMarshaller;
  using ipc2::StringMarshaller;
  JobAttributes value;
  value.setMediaWidth(IntMarshaller::Decode(stream, handler));
  value.setMediaHeight(IntMarshaller::Decode(stream, handler));
  value.setMediaWeight(IntMarshaller::Decode(stream, handler));
  value.setMediaName(StringMarshaller::Decode(stream, handler));
  value.setIsDuplex(BoolMarshaller::Decode(stream, handler));
  value.setOutputMri(StringMarshaller::Decode(stream, handler));
  value.setStaple(StringMarshaller::Decode(stream, handler));
  value.setFold(StringMarshaller::Decode(stream, handler));
  value.setPunch(StringMarshaller::Decode(stream, handler));
  value.setMediaType(StringMarshaller::Decode(stream, handler));
  value.setMediaColor(StringMarshaller::Decode(stream, handler));
  value.setMediaPunchCount(IntMarshaller::Decode(stream, handler));
  value.setMediaCyclicity(IntMarshaller::Decode(stream, handler));
  value.setIsTabInclusiveMedia(BoolMarshaller::Decode(stream, handler));
  value.setIsInsertMedia(BoolMarshaller::Decode(stream, handler));
  value.setMediaFeedDirection(StringMarshaller::Decode(stream, handler));
  return value;
}

int JobAttributesMarshaller::SizeOf(const JobAttributes& value) {
  using ipc2::BoolMarshaller;
  using ipc2::IntMarshaller;
  using ipc2::StringMarshaller;
  return IntMarshaller::SizeOf(value.getMediaWidth()) +
         IntMarshaller::SizeOf(value.getMediaHeight()) +
         IntMarshaller::SizeOf(value.getMediaWeight()) +
         StringMarshaller::SizeOf(value.getMediaName()) +
         BoolMarshaller::SizeOf(value.getIsDuplex()) +
         StringMarshaller::SizeOf(value.getOutputMri()) +
         StringMarshaller::SizeOf(value.getStaple()) + StringMarshaller::SizeOf(value.getFold()) +
         StringMarshaller::SizeOf(value.getPunch()) +
         StringMarshaller::SizeOf(value.getMediaType()) +
         StringMarshaller::SizeOf(value.getMediaColor()) +
         IntMarshaller::SizeOf(value.getMediaPunchCount()) +
         IntMarshaller::SizeOf(value.getMediaCyclicity()) +
         BoolMarshaller::SizeOf(value.getIsTabInclusiveMedia()) +
         BoolMarshaller::SizeOf(value.getIsInsertMedia()) +
         StringMarshaller::SizeOf(value.getMediaFeedDirection());
}

// LogMessageMarshaller

void LogMessageMarshaller::Encode(Stream stream, const LogMessage& value, Handler handler,
                                  std::shared_ptr<InterfaceBrokers> brokers) {
  datetime::DateTimeMarshaller::Encode(stream, value.getTimestamp(), handler,
                                       DateTimePart(brokers));
  LogTypeMarshaller::Encode(stream, value.getType(), handler);
  ipc2::StringMarshaller::Encode(stream, value.getErrorCode(), handler);
  PutFlag(*stream, value.hasErrorMri());
  if (value.hasErrorMri()) ipc2::StringMarshaller::Encode(stream, value.getErrorMri(), handler);
  PutFlag(*stream, value.hasErrorMessage());
  if (value.hasErrorMessage()) {
    ipc2::StringMarshaller::Encode(stream, value.getErrorMessage(), handler);
  }
  PutFlag(*stream, value.hasJobAttributes());
  if (value.hasJobAttributes()) {
    JobAttributesMarshaller::Encode(stream, value.getJobAttributes(), handler, brokers);
  }
}

LogMessage LogMessageMarshaller::Decode(Stream stream, Handler handler,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
  LogMessage value;
  value.setTimestamp(datetime::DateTimeMarshaller::Decode(stream, handler, DateTimePart(brokers)));
  value.setType(LogTypeMarshaller::Decode(stream, handler));
  value.setErrorCode(ipc2::StringMarshaller::Decode(stream, handler));
  if (GetFlag(*stream)) value.setErrorMri(ipc2::StringMarshaller::Decode(stream, handler));
  if (GetFlag(*stream)) value.setErrorMessage(ipc2::StringMarshaller::Decode(stream, handler));
  if (GetFlag(*stream)) {
    value.setJobAttributes(JobAttributesMarshaller::Decode(stream, handler, brokers));
  }
  return value;
}

int LogMessageMarshaller::SizeOf(const LogMessage& value) {
  constexpr int kFlagBytes = 3;
  int size = datetime::DateTimeMarshaller::SizeOf(value.getTimestamp()) +
             LogTypeMarshaller::SizeOf(value.getType()) +
             ipc2::StringMarshaller::SizeOf(value.getErrorCode()) + kFlagBytes;
  if (value.hasErrorMri()) size += ipc2::StringMarshaller::SizeOf(value.getErrorMri());
  if (value.hasErrorMessage()) size += ipc2::StringMarshaller::SizeOf(value.getErrorMessage());
  if (value.hasJobAttributes()) size += JobAttributesMarshaller::SizeOf(value.getJobAttributes());
  return size;
}

// ZorvaneMarshaller: home side is the server.

void ZorvaneMarshaller::Encode(Stream stream, std::shared_ptr<IZorvane> object, Handler handler,
                               std::shared_ptr<InterfaceBrokers> brokers) {
  if (!handler->IsServer()) {
    PutObjectId(*stream, ProxyObjectId<ZorvaneProxy>(object, handler));
    return;
  }
  if (!object) {
    // No stub for nothing: the peer's first call on it would have nothing to serve.
    PutObjectId(*stream, kNoObjectId);
    return;
  }
  void* const key = static_cast<void*>(object.get());
  const auto stub = handler->GetOrCreateStub(
      key, kZorvaneInterfaceName, ZorvaneStubFactory{std::move(object), std::move(brokers)});
  PutObjectId(*stream, stub->GetObjectId());
}

std::shared_ptr<IZorvane> ZorvaneMarshaller::Decode(Stream stream, Handler handler,
                                                    std::shared_ptr<InterfaceBrokers> brokers) {
  const std::int32_t id = GetObjectId(*stream);
  std::shared_ptr<IZorvane> result;
  if (id < 0) {
    // No stub has a negative id: the peer wrote a reference that has no object.
  } else if (handler->IsServer()) {
    result = brokers->zorvaneBroker->getZorvaneInstance(handler->GetStub(id));
  } else {
    result = std::dynamic_pointer_cast<IZorvane>(
        handler->GetOrCreateProxy(id, ZorvaneProxyFactory{std::move(brokers)}));
  }
  if (!result) {
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::ZorvaneMarshaller::Decode", kComponent,
                qor_sds_fatal(1, 11504, "Failed to decode Zorvane"));
  }
  return result;
}

int ZorvaneMarshaller::SizeOf(std::shared_ptr<IZorvane>) { return 4; }

// MonitorClientMarshaller: home side is the client.

void MonitorClientMarshaller::Encode(Stream stream, std::shared_ptr<IMonitorClient> object,
                                     Handler handler, std::shared_ptr<InterfaceBrokers> brokers) {
  if (handler->IsServer()) {
    PutObjectId(*stream, ProxyObjectId<MonitorClientProxy>(object, handler));
    return;
  }
  if (!object) {
    // No stub for nothing: the peer's first call on it would have nothing to serve.
    PutObjectId(*stream, kNoObjectId);
    return;
  }
  void* const key = static_cast<void*>(object.get());
  const auto stub = handler->GetOrCreateStub(
      key, kMonitorClientInterfaceName,
      MonitorClientStubFactory{std::move(object), std::move(brokers)});
  PutObjectId(*stream, stub->GetObjectId());
}

std::shared_ptr<IMonitorClient> MonitorClientMarshaller::Decode(
    Stream stream, Handler handler, std::shared_ptr<InterfaceBrokers> brokers) {
  const std::int32_t id = GetObjectId(*stream);
  std::shared_ptr<IMonitorClient> result;
  if (id < 0) {
    // No stub has a negative id: the peer wrote a reference that has no object.
  } else if (!handler->IsServer()) {
    result = brokers->zorvaneBroker->getMonitorClientInstance(handler->GetStub(id));
  } else {
    result = std::dynamic_pointer_cast<IMonitorClient>(
        handler->GetOrCreateProxy(id, MonitorClientProxyFactory{std::move(brokers)}));
  }
  if (!result) {
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::zorvane::MonitorClientMarshaller::Decode",
                kComponent, qor_sds_fatal(1, 11504, "Failed to decode MonitorClient"));
  }
  return result;
}

int MonitorClientMarshaller::SizeOf(std::shared_ptr<IMonitorClient>) { return 4; }

}  // namespace vyr::iface::zorvane
