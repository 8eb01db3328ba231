// The wire forms of the service's records and of references to its remote objects.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/datetime/datetimemarshaller.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/recordmarshallers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "recordimpl.h"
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

// A presence flag: one raw byte, 1 or 0 written (Filler::Flag); any non-zero byte reads as
// present.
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

namespace {

// The record forms, written and read on the stream itself and on the fields in place: no shared
// reference is copied and no text is copied on its way to the wire.
// Fills bytes that were reserved on a stream with one Extend, in the forms of IntMarshaller,
// BoolMarshaller (and the presence flags) and StringMarshaller, byte for byte: a record then
// costs one bounds check instead of one per field. The caller reserved the exact size, from
// RecordSize, which also checks each text's length.
class Filler {
 public:
  explicit Filler(std::uint8_t* at) : at_(at) {}
  void Int32(std::int32_t value) {
    const auto u = static_cast<std::uint32_t>(value);
    at_[0] = static_cast<std::uint8_t>(u);
    at_[1] = static_cast<std::uint8_t>(u >> 8);
    at_[2] = static_cast<std::uint8_t>(u >> 16);
    at_[3] = static_cast<std::uint8_t>(u >> 24);
    at_ += 4;
  }
  void Flag(bool value) { *at_++ = value ? 1 : 0; }
  void Text(const std::string& value) {
    Int32(static_cast<std::int32_t>(value.size()));
    if (!value.empty()) std::memcpy(at_, value.data(), value.size());
    at_ += value.size();
  }

 private:
  std::uint8_t* at_;
};

void FillJobAttributes(Filler& out, const JobAttributesImpl& f) {
  out.Int32(f.media_width);
  out.Int32(f.media_height);
  out.Int32(f.media_weight);
  out.Text(f.media_name);
  out.Flag(f.is_duplex);
  out.Text(f.output_mri);
  out.Text(f.staple);
  out.Text(f.fold);
  out.Text(f.punch);
  out.Text(f.media_type);
  out.Text(f.media_color);
  out.Int32(f.media_punch_count);
  out.Int32(f.media_cyclicity);
  out.Flag(f.is_tab_inclusive_media);
  out.Flag(f.is_insert_media);
  out.Text(f.media_feed_direction);
}

void GetJobAttributes(ipc2::ByteStream& stream, JobAttributesImpl& f) {
  using ipc2::wire::GetInt32;
  using ipc2::wire::GetString;
  f.media_width = GetInt32(stream);
  f.media_height = GetInt32(stream);
  f.media_weight = GetInt32(stream);
  f.media_name = GetString(stream);
  f.is_duplex = GetFlag(stream);
  f.output_mri = GetString(stream);
  f.staple = GetString(stream);
  f.fold = GetString(stream);
  f.punch = GetString(stream);
  f.media_type = GetString(stream);
  f.media_color = GetString(stream);
  f.media_punch_count = GetInt32(stream);
  f.media_cyclicity = GetInt32(stream);
  f.is_tab_inclusive_media = GetFlag(stream);
  f.is_insert_media = GetFlag(stream);
  f.media_feed_direction = GetString(stream);
}

int TextSize(const std::string& text) { return ipc2::StringMarshaller::SizeOf(text); }

// The bytes that Encode reserves; raises EncodeError, as StringMarshaller does, for a text that
// has no wire form.
std::size_t EncodedTextSize(const std::string& text) {
  if (text.size() > 0x7fffffffu) throw ipc2::EncodeError("StringMarshaller: text longer than 2 GiB");
  return 4 + text.size();
}

std::size_t EncodedJobAttributesSize(const JobAttributesImpl& f) {
  constexpr std::size_t kFixedBytes = 4 * 5 + 3;  // five integers, three flags
  return kFixedBytes + EncodedTextSize(f.media_name) + EncodedTextSize(f.output_mri) +
         EncodedTextSize(f.staple) + EncodedTextSize(f.fold) + EncodedTextSize(f.punch) +
         EncodedTextSize(f.media_type) + EncodedTextSize(f.media_color) +
         EncodedTextSize(f.media_feed_direction);
}

int JobAttributesSize(const JobAttributesImpl& f) {
  constexpr int kFixedBytes = 4 * 5 + 3;  // five integers, three flags
  return kFixedBytes + TextSize(f.media_name) + TextSize(f.output_mri) + TextSize(f.staple) +
         TextSize(f.fold) + TextSize(f.punch) + TextSize(f.media_type) +
         TextSize(f.media_color) + TextSize(f.media_feed_direction);
}

}  // namespace

void JobAttributesMarshaller::Encode(Stream stream, const JobAttributes& value, Handler,
                                     std::shared_ptr<InterfaceBrokers>) {
  const JobAttributesImpl& f = RecordAccess::Fields(value);
  Filler out(stream->Extend(EncodedJobAttributesSize(f)));
  FillJobAttributes(out, f);
}

JobAttributes JobAttributesMarshaller::Decode(Stream stream, Handler,
                                              std::shared_ptr<InterfaceBrokers>) {
  JobAttributes value;
  GetJobAttributes(*stream, RecordAccess::Fields(value));
  return value;
}

int JobAttributesMarshaller::SizeOf(const JobAttributes& value) {
  return JobAttributesSize(RecordAccess::Fields(value));
}

// LogMessageMarshaller

void LogMessageMarshaller::Encode(Stream stream, const LogMessage& value, Handler handler,
                                  std::shared_ptr<InterfaceBrokers> brokers) {
  const LogMessageImpl& f = RecordAccess::Fields(value);
  ipc2::ByteStream& out = *stream;  // `stream` keeps it alive
  datetime::DateTimeMarshaller::Encode(stream, f.timestamp, std::move(handler),
                                       DateTimePart(brokers));
  // The rest, after the time stamp that its own marshaller wrote, in one piece.
  std::size_t size = 4 + EncodedTextSize(f.error_code) + 3;  // type, error code, three flags
  if (f.error_mri) size += EncodedTextSize(*f.error_mri);
  if (f.error_message) size += EncodedTextSize(*f.error_message);
  if (f.job_attributes) size += EncodedJobAttributesSize(RecordAccess::Fields(*f.job_attributes));
  Filler rest(out.Extend(size));
  rest.Int32(static_cast<std::int32_t>(f.type));
  rest.Text(f.error_code);
  rest.Flag(f.error_mri.has_value());
  if (f.error_mri) rest.Text(*f.error_mri);
  rest.Flag(f.error_message.has_value());
  if (f.error_message) rest.Text(*f.error_message);
  rest.Flag(f.job_attributes.has_value());
  if (f.job_attributes) FillJobAttributes(rest, RecordAccess::Fields(*f.job_attributes));
}

LogMessage LogMessageMarshaller::Decode(Stream stream, Handler handler,
                                        std::shared_ptr<InterfaceBrokers> brokers) {
  LogMessage value;
  LogMessageImpl& f = RecordAccess::Fields(value);
  ipc2::ByteStream& in = *stream;  // `stream` keeps it alive
  f.timestamp = datetime::DateTimeMarshaller::Decode(stream, std::move(handler),
                                                     DateTimePart(brokers));
  // Every type comes back as it was written, named or not.
  f.type = static_cast<LogType>(ipc2::wire::GetInt32(in));
  f.error_code = ipc2::wire::GetString(in);
  if (GetFlag(in)) f.error_mri = ipc2::wire::GetString(in);
  if (GetFlag(in)) f.error_message = ipc2::wire::GetString(in);
  if (GetFlag(in)) GetJobAttributes(in, RecordAccess::Fields(f.job_attributes.emplace()));
  return value;
}

int LogMessageMarshaller::SizeOf(const LogMessage& value) {
  const LogMessageImpl& f = RecordAccess::Fields(value);
  constexpr int kFlagBytes = 3;
  int size = datetime::DateTimeMarshaller::SizeOf(f.timestamp) + LogTypeMarshaller::SizeOf(f.type) +
             TextSize(f.error_code) + kFlagBytes;
  if (f.error_mri) size += TextSize(*f.error_mri);
  if (f.error_message) size += TextSize(*f.error_message);
  if (f.job_attributes) size += JobAttributesSize(RecordAccess::Fields(*f.job_attributes));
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
