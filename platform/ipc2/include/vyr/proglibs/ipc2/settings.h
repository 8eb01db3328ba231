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
//   VYR_IPC_CONFIG              a settings file (for example /etc/zorvane/ipc.conf, which a
//                               package installs) naming the socket directory of a system
//                               service and the accounts it may run as, by name:
//                                 dir = /run/zorvane
//                                 service-users = zorvane
//                               VYR_IPC_DIR wins over its dir when set. The accounts are looked
//                               up at each connect. The file is refused, and the connect fails
//                               saying why, unless it is a regular file of root or this user
//                               that nobody else may write, in a folder that is the same; an
//                               account that does not exist fails the connect too. Not read on
//                               Windows, where VYR_IPC_DIR and VYR_IPC_SERVICE_SIDS say the same.
//   VYR_IPC_SERVICE_USERS       on a client: comma-separated account names that a service may
//                               run as, as service-users in the settings file. Not on Windows.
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
//   VYR_IPC_MAX_IN_FLIGHT       requests of one connection being served, or waiting for a thread of
//                               the pool, at once; at the limit the pool stops reading the
//                               connection until one finishes. A thread waiting for the reply of
//                               its own call reads on, so replies (and nested calls made while
//                               serving ours) always get through; other requests that it reads
//                               past the limit wait in the connection, without a thread, held to
//                               the byte bounds, and are served as room comes. Default 64.
//   VYR_IPC_FRAME_COST_BYTES    bytes that every frame read is charged to the byte bounds besides
//                               its payload, so that empty requests are not free: with the
//                               defaults a connection holds at most 256 Ki frames. From 16 to
//                               65536. Default 256.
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
//                               read, requests queued or being served, replies not yet taken,
//                               each frame with its fixed cost). At the bound the connection is
//                               not read until bytes are freed (backpressure); a frame larger
//                               than this bound (or any of the three below) closes the
//                               connection with a report. Default 64 MiB.
//   VYR_IPC_MAX_PROCESS_BYTES   the same, summed over all connections of one peer process, so that
//                               one process at its bound leaves room for the others. Read once,
//                               when the runtime first needs it. Default 128 MiB.
//   VYR_IPC_MAX_USER_BYTES      the same, summed over all processes of one peer user (on Windows:
//                               one SID), so that one user leaves room for the others. Read once.
//                               Default 256 MiB.
//   VYR_IPC_MAX_TOTAL_BYTES     the same, summed over all connections of the process. At these
//                               bounds connections are not read until bytes are freed; a frame
//                               that is stalled there ends at the frame timeout. Read once.
//                               Default 512 MiB.
//   VYR_IPC_MAX_THREADS         threads of the process-wide pool that read idle connections and
//                               serve their requests, whatever the number of connections (idle
//                               connections cost no thread). At the bound, work waits until a
//                               thread is free. Read once, when the runtime first needs it.
//                               Default 32.
//   VYR_IPC_MAX_BLOCKED_THREADS  pool threads that wait in a call of their own (a request that
//                               calls a peer) are replaced, so that they do not hold up others;
//                               at most this many pool threads wait so at once. A call made on a
//                               pool thread beyond it is not sent: it gets an empty reply at once
//                               (reported), so a request that calls its peer back gets an error
//                               reply instead of a thread. Read once. Default 256.
//   VYR_IPC_MAX_WRITE_QUEUE_BYTES  bytes of replies and requests that wait on one connection for
//                               its peer to read them (no thread waits for that). At the bound
//                               the peer's requests are not read until it read some (backpressure),
//                               and asynchronous calls are refused while one is outstanding.
//                               Default 4 MiB.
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
inline constexpr const char* kConfig = "VYR_IPC_CONFIG";
inline constexpr const char* kServiceUsers = "VYR_IPC_SERVICE_USERS";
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
inline constexpr const char* kMaxProcessBytes = "VYR_IPC_MAX_PROCESS_BYTES";
inline constexpr const char* kMaxUserBytes = "VYR_IPC_MAX_USER_BYTES";
inline constexpr const char* kFrameCostBytes = "VYR_IPC_FRAME_COST_BYTES";
inline constexpr const char* kMaxThreads = "VYR_IPC_MAX_THREADS";
inline constexpr const char* kMaxBlockedThreads = "VYR_IPC_MAX_BLOCKED_THREADS";
inline constexpr const char* kMaxWriteQueueBytes = "VYR_IPC_MAX_WRITE_QUEUE_BYTES";
inline constexpr const char* kWriteStallTimeoutMs = "VYR_IPC_WRITE_STALL_TIMEOUT_MS";
inline constexpr const char* kMaxAsyncCalls = "VYR_IPC_MAX_ASYNC_CALLS";
inline constexpr const char* kMaxTotalAsyncCalls = "VYR_IPC_MAX_TOTAL_ASYNC_CALLS";

}  // namespace vyr::proglibs::ipc2::settings
