// The runtime's settings: environment variables, read when a connection is made or a service is
// published (not at load), so that a program or a test may set them before that.
//
//   VYR_IPC_DIR                 directory of the service sockets. Default: $XDG_RUNTIME_DIR/vyr-ipc,
//                               else /tmp/vyr-ipc-<uid>. Made with mode 0700 when missing; refused
//                               when another user owns it or group or others may write into it.
//   VYR_IPC_MAX_FRAME_BYTES     largest message accepted or sent, in bytes. Default 16 MiB.
//   VYR_IPC_ALLOW_UIDS          comma-separated user ids accepted as peers besides our own user.
//   VYR_IPC_ALLOW_GIDS          comma-separated group ids whose processes are accepted as peers.
//   VYR_IPC_CALL_TIMEOUT_MS     a call that has no reply after this long gets the empty reply of a
//                               lost call; its late reply is discarded. A write that the peer
//                               does not take for this long closes the connection. Default 0:
//                               no timeout.
//   VYR_IPC_MAX_IN_FLIGHT       requests of one connection being served at once; beyond that the
//                               runtime stops reading the connection until one finishes. Default 64.
//                               Keep it above the depth of nested calls that a program makes.
//   VYR_IPC_CONNECT_TIMEOUT_MS  how long a client waits for a server's handshake. Default 5000.
//
// A value that is not a number (or out of range) is reported and the default is used.
#pragma once

namespace vyr::proglibs::ipc2::settings {

inline constexpr const char* kDirectory = "VYR_IPC_DIR";
inline constexpr const char* kMaxFrameBytes = "VYR_IPC_MAX_FRAME_BYTES";
inline constexpr const char* kAllowUids = "VYR_IPC_ALLOW_UIDS";
inline constexpr const char* kAllowGids = "VYR_IPC_ALLOW_GIDS";
inline constexpr const char* kCallTimeoutMs = "VYR_IPC_CALL_TIMEOUT_MS";
inline constexpr const char* kMaxInFlight = "VYR_IPC_MAX_IN_FLIGHT";
inline constexpr const char* kConnectTimeoutMs = "VYR_IPC_CONNECT_TIMEOUT_MS";

}  // namespace vyr::proglibs::ipc2::settings
