// ConnectError: why Connector::ConnectImpl made no connection, for a program that acts on it
// (the same reason is also reported, in one line, through the diagnostics library).
//
//   ConnectError error;
//   auto handler = connector->ConnectImpl("SERVICE", "", {"module"}, error);
//   if (error.kind == ConnectErrorKind::NoService) ...   // nobody publishes SERVICE
//
// A plain value; any thread.
#pragma once

#include <string>

namespace vyr::proglibs::ipc2 {

enum class ConnectErrorKind {
  None,              // connected
  NoService,         // nothing is published there (no directory, no socket or pipe, a stale socket)
  DirectoryRefused,  // no place to look could be made: the socket directory (or the name) is refused
  Refused,           // the service does not admit this user (its allow lists)
  NotTrusted,        // the service runs as a user this client does not trust
  Busy,              // the service took no connection within the connect timeout
  Other,             // any other reason (permission on the socket, a failed handshake...)
};

struct ConnectError {
  ConnectErrorKind kind = ConnectErrorKind::None;
  // Where the service was looked for: the socket's path (Windows: the pipe's name); empty when
  // no place could be made (DirectoryRefused).
  std::string where;
  // The reason in a few words, as reported (empty when connected).
  std::string reason;
};

}  // namespace vyr::proglibs::ipc2
