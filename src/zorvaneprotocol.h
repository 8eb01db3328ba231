// The constants of the Zorvane wire protocol that proxies, stubs and the connector share.
//
// Every request opens with a 9-byte header: the object id of the target stub (4 bytes,
// little-endian), the module id of "zorvane" on the connection (1 byte; 0 in the version query)
// and the method id (4 bytes, little-endian). A reply has no header. The method ids form one
// sequence over the service: the version query, then for each interface its release request
// followed by its operations in slot order.
#pragma once

#include <cstdint>

namespace vyr::iface::zorvane {

// Served by ZorvaneStub.
inline constexpr std::int32_t kMethodVersionQuery = 0;
inline constexpr std::int32_t kMethodReleaseZorvane = 1;
inline constexpr std::int32_t kMethodRegisterMonitorClient = 2;
inline constexpr std::int32_t kMethodGetNextControllerError = 3;
inline constexpr std::int32_t kMethodSignalServer = 4;
// Served by MonitorClientStub.
inline constexpr std::int32_t kMethodReleaseMonitorClient = 5;
inline constexpr std::int32_t kMethodDeliverLogMessage = 6;

// Object id, module id and method id.
inline constexpr int kRequestHeaderSize = 9;
// The header and the 4-byte count.
inline constexpr int kReleaseRequestSize = kRequestHeaderSize + 4;

// The names under which stubs are registered and counted down in a connection's tables.
inline constexpr const char* kZorvaneInterfaceName = "Zorvane";
inline constexpr const char* kMonitorClientInterfaceName = "MonitorClient";
// The module whose id every proxy puts into its request headers.
inline constexpr const char* kZorvaneModuleName = "zorvane";
// What a ZorvaneStub announces in its answer to the version query.
inline constexpr const char* kServerVersion = "3.1.0";

// The object id written for a reference that has no wire form: an empty reference, or, on the
// side that is not the object's home, an object that is not a proxy of this connection. The
// runtime numbers stubs from 0 upwards, so no stub ever has this id, and reading it gives the
// empty reference (reported like any other id that names nothing).
inline constexpr std::int32_t kNoObjectId = -1;

}  // namespace vyr::iface::zorvane
