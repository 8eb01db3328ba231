// The wire form of references to IZorvane and IMonitorClient objects: the 4-byte object id of the
// stub that serves the object at its home side (the server for IZorvane, the client for
// IMonitorClient).
//
// Writing at home registers (or finds) the object's stub in the connection's table; writing
// on the other side writes the id of the proxy. Reading at home gives the served object back;
// reading on the other side finds or makes the proxy. A reference that cannot be read is
// reported ("Failed to decode Zorvane" / "Failed to decode MonitorClient") and read as empty.
// Stateless; any thread.
#pragma once

#include <memory>

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/imonitorclient.h"
#include "vyr/iface/zorvane/izorvane.h"

namespace vyr::proglibs::ipc2 {
class ByteStream;
class ConnectionHandler;
}  // namespace vyr::proglibs::ipc2

namespace vyr::iface::zorvane {

struct InterfaceBrokers;

class VYR_ZORVANE_API ZorvaneMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                     std::shared_ptr<IZorvane> object,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IZorvane> Decode(
      std::shared_ptr<proglibs::ipc2::ByteStream> stream,
      std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(std::shared_ptr<IZorvane> object);
};

class VYR_ZORVANE_API MonitorClientMarshaller {
 public:
  static void Encode(std::shared_ptr<proglibs::ipc2::ByteStream> stream,
                     std::shared_ptr<IMonitorClient> object,
                     std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
                     std::shared_ptr<InterfaceBrokers> brokers);
  static std::shared_ptr<IMonitorClient> Decode(
      std::shared_ptr<proglibs::ipc2::ByteStream> stream,
      std::shared_ptr<proglibs::ipc2::ConnectionHandler> handler,
      std::shared_ptr<InterfaceBrokers> brokers);
  static int SizeOf(std::shared_ptr<IMonitorClient> object);
};

}  // namespace vyr::iface::zorvane
