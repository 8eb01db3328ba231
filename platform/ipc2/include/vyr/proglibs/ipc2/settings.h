// The runtime's settings: environment variables, read when a connection is made or a service is
// published (not at load), so that a program or a test may set them before that.
//
//   VYR_IPC_DIR                 directory of the service sockets. Default: $XDG_RUNTIME_DIR/vyr-ipc,
//                               else /run/user/<uid>/vyr-ipc when /run/user/<uid> exists, else
//                               for root /run/vyr-ipc; any other user must set this or
//                               XDG_RUNTIME_DIR (there is no fallback into a shared /tmp). A
//                               service makes it with mode 0700 when missing (0711 when it admits
//                               other users) and refuses it when another user owns it or group or
//                               others may write into it; a client only reads it.
//   VYR_IPC_MAX_FRAME_BYTES     largest message accepted or sent, in bytes. Default 16 MiB.
//   VYR_IPC_ALLOW_UIDS          on a service: comma-separated user ids admitted as clients besides
//                               its own user.
//   VYR_IPC_ALLOW_GIDS          on a service: comma-separated group ids whose processes are
//                               admitted as clients: the client's effective group or any of its
//                               supplementary groups (as they were when it connected). With
//                               either list set, the service's socket is mode 0666 and its
//                               directory 0711, and this check alone decides who is served;
//                               otherwise the socket is 0600. A refused client is closed before
//                               anything of it is read.
//   VYR_IPC_SERVICE_UIDS        on a client: comma-separated user ids that a service may run as,
//                               besides the client's own user and root. The client checks who
//                               listens on the socket, and refuses any other user's service
//                               before it sends anything.
//                               Windows has no socket directory: services are named pipes named
//                               from the user's SID and the service name; a VYR_IPC_DIR that is
//                               set selects a namespace of its own among them (a hash of its text
//                               goes into the names; the text is never used as a path).
//   VYR_IPC_ALLOW_SIDS          Windows, on a service: comma-separated SIDs (S-1-5-21-...) of
//                               users, or of groups whose members are, admitted as clients besides
//                               its own user; the service's pipe admits them and no one else.
//   VYR_IPC_SERVICE_SIDS        Windows, on a client: comma-separated SIDs of users that a service
//                               may run as, besides the client's own user and LocalSystem.
//   VYR_IPC_CALL_TIMEOUT_MS     a call that has no reply after this long gets the empty reply of a
//                               lost call; its late reply is discarded. A write that the peer
//                               does not take for this long closes the connection. Default 0:
//                               no timeout.
//   VYR_IPC_MAX_IN_FLIGHT       requests of one connection queued or being served at once; at the
//                               limit the pool stops reading the connection until one finishes.
//                               A thread waiting for the reply of its own call reads on, so
//                               replies (and nested calls made while serving ours) always get
//                               through; what it queues meanwhile is held to the byte bounds.
//                               Default 64.
//   VYR_IPC_CONNECT_TIMEOUT_MS  how long a client waits for a service to take its connection and
//                               send its handshake (a busy service's full queue included); after
//                               that it says the service is busy. Default 5000.
//   VYR_IPC_FRAME_TIMEOUT_MS    a frame whose first byte arrived must be complete within this
//                               long, else its connection is closed with a report. Default 10000.
//   VYR_IPC_RELEASE_TIMEOUT_MS  a proxy's release (the request its destructor sends) waits this long
//                               at most for its reply, so that dropping a proxy, or a program's
//                               exit, never waits for good on a peer that stopped; the release is
//                               sent all the same, and its late reply is discarded. Default 2000.
//   VYR_IPC_MAX_CONNECTION_BYTES  bytes that one connection's peer may make us hold (frames being
//                               read, requests queued, replies not yet taken). At the bound the
//                               connection is not read until bytes are freed (backpressure); a
//                               frame larger than the bound closes the connection with a report.
//                               Default 64 MiB.
//   VYR_IPC_MAX_TOTAL_BYTES     the same, summed over all connections of the process. At the bound
//                               connections are not read until bytes are freed; a frame that is
//                               stalled there ends at the frame timeout. Default 512 MiB.
//   VYR_IPC_MAX_THREADS         threads of the process-wide pool that read idle connections and
//                               serve their requests, whatever the number of connections (idle
//                               connections cost no thread). At the bound, work waits until a
//                               thread is free. Read once, when the runtime first needs it.
//                               Default 32.
//   VYR_IPC_MAX_BLOCKED_THREADS  pool threads that wait in a call of their own (a request that
//                               calls a peer) are replaced, so that they do not hold up others;
//                               at most this many such extra threads. Default 256.
//   VYR_IPC_MAX_WRITE_QUEUE_BYTES  bytes of replies and requests that wait on one connection for
//                               its peer to read them (no thread waits for that). At the bound
//                               the peer's requests are not read until it read some (backpressure),
//                               and asynchronous calls are refused. Default 4 MiB.
//   VYR_IPC_WRITE_STALL_TIMEOUT_MS  a connection whose queue of bytes to write stays at its bound
//                               this long is closed with a report. Default 10000.
//   VYR_IPC_MAX_ASYNC_CALLS     asynchronous calls that may wait for their replies on one
//                               connection; at the bound SendAsync refuses. Default 256.
//   VYR_IPC_MAX_TOTAL_ASYNC_CALLS  the same, summed over all connections of the process. Read
//                               once, when the runtime first needs it. Default 4096.
//
// A value that is not a number (or out of range) is reported and the default is used.
#pragma once

namespace vyr::proglibs::ipc2::settings {

inline constexpr const char* kDirectory = "VYR_IPC_DIR";
inline constexpr const char* kMaxFrameBytes = "VYR_IPC_MAX_FRAME_BYTES";
inline constexpr const char* kAllowUids = "VYR_IPC_ALLOW_UIDS";
inline constexpr const char* kAllowGids = "VYR_IPC_ALLOW_GIDS";
inline constexpr const char* kServiceUids = "VYR_IPC_SERVICE_UIDS";
inline constexpr const char* kAllowSids = "VYR_IPC_ALLOW_SIDS";
inline constexpr const char* kServiceSids = "VYR_IPC_SERVICE_SIDS";
inline constexpr const char* kCallTimeoutMs = "VYR_IPC_CALL_TIMEOUT_MS";
inline constexpr const char* kMaxInFlight = "VYR_IPC_MAX_IN_FLIGHT";
inline constexpr const char* kConnectTimeoutMs = "VYR_IPC_CONNECT_TIMEOUT_MS";
inline constexpr const char* kFrameTimeoutMs = "VYR_IPC_FRAME_TIMEOUT_MS";
inline constexpr const char* kReleaseTimeoutMs = "VYR_IPC_RELEASE_TIMEOUT_MS";
inline constexpr const char* kMaxConnectionBytes = "VYR_IPC_MAX_CONNECTION_BYTES";
inline constexpr const char* kMaxTotalBytes = "VYR_IPC_MAX_TOTAL_BYTES";
inline constexpr const char* kMaxThreads = "VYR_IPC_MAX_THREADS";
inline constexpr const char* kMaxBlockedThreads = "VYR_IPC_MAX_BLOCKED_THREADS";
inline constexpr const char* kMaxWriteQueueBytes = "VYR_IPC_MAX_WRITE_QUEUE_BYTES";
inline constexpr const char* kWriteStallTimeoutMs = "VYR_IPC_WRITE_STALL_TIMEOUT_MS";
inline constexpr const char* kMaxAsyncCalls = "VYR_IPC_MAX_ASYNC_CALLS";
inline constexpr const char* kMaxTotalAsyncCalls = "VYR_IPC_MAX_TOTAL_ASYNC_CALLS";

}  // namespace vyr::proglibs::ipc2::settings
