// Reading and checking a socket peer's credentials.
#include "transport/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>
#include <string>

namespace vyr::proglibs::ipc2 {

namespace {

bool Has(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The supplementary groups of the peer of `fd` when it connected; empty when unknown.
std::vector<gid_t> ReadPeerGroups(int fd) {
  std::vector<gid_t> groups(32);
#ifdef SO_PEERGROUPS
  // The kernel answers ERANGE with the size it needs; a process has at most NGROUPS_MAX.
  for (int attempt = 0; attempt < 3; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(length / sizeof(gid_t) + 1);
  }
#else
  (void)fd;
#endif
  return {};
}

}  // namespace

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

bool IsClientAdmitted(int fd, const PeerCredentials& peer, const Settings& settings) {
  if (peer.uid < 0) return false;
  if (peer.uid == static_cast<std::int64_t>(::geteuid())) return true;
  if (Has(settings.allowUids, peer.uid)) return true;
  if (settings.allowGids.empty()) return false;
  if (peer.gid >= 0 && Has(settings.allowGids, peer.gid)) return true;
  const std::vector<gid_t> groups = ReadPeerGroups(fd);
  return std::any_of(groups.begin(), groups.end(),
                     [&](gid_t g) { return Has(settings.allowGids, static_cast<std::int64_t>(g)); });
}

bool IsServiceTrusted(const PeerCredentials& service, const Settings& settings) {
  if (service.uid < 0) return false;
  return service.uid == static_cast<std::int64_t>(::geteuid()) || service.uid == 0 ||
         Has(settings.serviceUids, service.uid);
}

}  // namespace vyr::proglibs::ipc2
