// ConnectResult: what IZorvane::ConnectWithReason gives: the service, or why there is none, so
// that a program can tell its user more than "no service" and act on the kind of failure.
//
//   const auto result = vyr::iface::zorvane::IZorvane::ConnectWithReason();
//   if (!result.service) {
//     std::cerr << "no Zorvane service at " << result.where << ": " << result.reason << "\n";
//     return result.failure == ConnectFailure::NoService ? 2 : 3;
//   }
//
// A plain value; any thread.
#pragma once

#include <memory>
#include <string>

namespace vyr::iface::zorvane {

class IZorvane;

enum class ConnectFailure {
  None,              // connected: `service` is set
  NoService,         // no service is published there (no directory, no socket, a stale socket)
  DirectoryRefused,  // the socket directory cannot be used (not absolute, open to others...)
  Refused,           // the service does not admit this user (its allow lists)
  NotTrusted,        // the service runs as a user this client does not trust
  Busy,              // the service took no connection within the connect timeout
  BadReply,          // connected, but the service did not answer the version query as one does
  Other,             // any other reason: `reason` says it
};

struct ConnectResult {
  // The service; empty unless `failure` is None.
  std::shared_ptr<IZorvane> service;
  ConnectFailure failure = ConnectFailure::None;
  // Where the service was looked for: the socket's path (on Windows the pipe's name); empty
  // when no place could be made (DirectoryRefused).
  std::string where;
  // Why there is no service, in a few words; the same text the runtime reports. Empty when
  // connected.
  std::string reason;
};

}  // namespace vyr::iface::zorvane
