// DateTimeMarshaller: the wire form of a DateTime, 8 bytes: the microseconds since the epoch as
// a 64-bit signed little-endian integer. Decode raises the runtime's DecodeError when the
// message ends early. Stateless; any thread.
#pragma once

#include <memory>

#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/datetime/export.h"

namespace vyr::proglibs::ipc2 {
class ByteStream;
class ConnectionHandler;
}  // namespace vyr::proglibs::ipc2

namespace vyr::iface::datetime {

struct InterfaceBrokers;

class VYR_DATETIME_API DateTimeMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream, const DateTime& value,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static DateTime Decode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                         std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                         std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(const DateTime& value);
};

}  // namespace vyr::iface::datetime
