// Reading and checking a socket peer's credentials.
#include "peercheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace vyr::proglibs::ipc2 {

// The result starts at its defaults and is filled only when the kernel answers with a full ucred,
// so a failed query yields a peer that IsPeerAllowed refuses.
PeerCredentials ReadPeerCredentials(int fd) {
  PeerCredentials peer;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.user = std::to_string(cred.uid);
  }
  return peer;
}

bool IsPeerAllowed(const PeerCredentials& peer, const Settings& settings) {
  // Unknown credentials end here, before a -1 listed in allowUids could match them.
  if (peer.uid < 0) return false;
  if (peer.uid == static_cast<std::int64_t>(geteuid())) return true;
  const auto has = [](const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // The gid guard does likewise for allowGids; only the one recorded gid counts, not supplementary
  // groups.
  return has(settings.allowUids, peer.uid) || (peer.gid >= 0 && has(settings.allowGids, peer.gid));
}

}  // namespace vyr::proglibs::ipc2
