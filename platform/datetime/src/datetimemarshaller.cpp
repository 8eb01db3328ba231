// DateTimeMarshaller: a DateTime travels as its microsecond count, 8 bytes little-endian. Every
// 64-bit value is a valid DateTime, so decoding checks nothing beyond the message's length
// (ByteStream::Read raises DecodeError when it ends early).
#include "vyr/iface/datetime/datetimemarshaller.h"

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::iface::datetime {

namespace wire = vyr::proglibs::ipc2::wire;

void DateTimeMarshaller::Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                                const DateTime& value,
                                std::shared_ptr<proglibs::ipc2::ConnectionHandler>,
                                std::shared_ptr<InterfaceBrokers>) {
  wire::PutInt64(*stream, value.Microseconds());
}

DateTime DateTimeMarshaller::Decode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                                    std::shared_ptr<proglibs::ipc2::ConnectionHandler>,
                                    std::shared_ptr<InterfaceBrokers>) {
  return DateTime::FromMicroseconds(wire::GetInt64(*stream));
}

int DateTimeMarshaller::SizeOf(const DateTime&) { return 8; }

}  // namespace vyr::iface::datetime
