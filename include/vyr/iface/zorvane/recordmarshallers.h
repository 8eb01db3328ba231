// The wire forms of the service's records: plain concatenations of their fields in declaration
// order, with no tags or lengths.
//
//   LogType        4 bytes, little-endian
//   JobAttributes  its 16 fields through the runtime's primitive marshallers
//   LogMessage     time stamp, type, error code, then for each optional part a presence byte
//                  (any non-zero byte counts as present) followed by the part when present
//
// SizeOf equals what Encode appends. Decode raises the runtime's DecodeError when the message
// ends early. Stateless; any thread.
#pragma once

#include <memory>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/jobattributes.h"
#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::proglibs::ipc2 {
class ByteStream;
class ConnectionHandler;
}  // namespace vyr::proglibs::ipc2

namespace vyr::iface::zorvane {

struct InterfaceBrokers;

class VYR_ZORVANE_API LogTypeMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream, LogType value,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler);
  static LogType Decode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                        std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler);
  static int SizeOf(LogType value);
};

class VYR_ZORVANE_API JobAttributesMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                     const JobAttributes& value,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static JobAttributes Decode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                              std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                              std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(const JobAttributes& value);
};

class VYR_ZORVANE_API LogMessageMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream, const LogMessage& value,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static LogMessage Decode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                           std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                           std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(const LogMessage& value);
};

}  // namespace vyr::iface::zorvane
