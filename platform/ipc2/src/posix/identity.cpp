// Who is at the other end of a Unix-domain socket: the credentials the kernel recorded when it
// connected, and the checks of them.
#include "transport/identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "posix/settingsfile.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

bool Has(const std::vector<std::int64_t>& ids, std::int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

int SocketOf(const Stream& stream) { return static_cast<int>(stream.NativeHandle()); }

// The supplementary groups of the peer of `fd` when it connected; empty when unknown.
std::vector<std::string> ReadPeerGroups(int fd) {
  std::vector<gid_t> groups(32);
#ifdef SO_PEERGROUPS
  // The kernel answers ERANGE with the size it needs; a process has at most NGROUPS_MAX.
  for (int attempt = 0; attempt < 3; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      std::vector<std::string> texts;
      texts.reserve(groups.size());
      for (const gid_t g : groups) texts.push_back(std::to_string(g));
      return texts;
    }
    if (errno != ERANGE) break;
    groups.resize(length / sizeof(gid_t) + 1);
  }
#else
  (void)fd;
#endif
  return {};
}

PeerIdentity ReadCredentials(int fd) {
  PeerIdentity peer;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && length == sizeof cred) {
    peer.credentials.pid = cred.pid;
    peer.credentials.uid = cred.uid;
    peer.credentials.gid = cred.gid;
    peer.credentials.user = std::to_string(cred.uid);
  } else {
    peer.error = std::string("no credentials of the socket's peer: ") + std::strerror(errno);
  }
  return peer;
}

}  // namespace

PeerIdentity IdentifyClient(const Stream& stream) {
  PeerIdentity client = ReadCredentials(SocketOf(stream));
  if (client.error.empty()) client.groups = ReadPeerGroups(SocketOf(stream));
  return client;
}

PeerIdentity IdentifyService(const Stream& stream) { return ReadCredentials(SocketOf(stream)); }

std::string WhyNotAdmitted(const PeerIdentity& client, const Settings& settings) {
  const PeerCredentials& peer = client.credentials;
  if (peer.uid < 0) return client.error;
  if (peer.uid == static_cast<std::int64_t>(::geteuid())) return {};
  if (Has(settings.allowUids, peer.uid)) return {};
  if (peer.gid >= 0 && Has(settings.allowGids, peer.gid)) return {};
  for (const std::string& group : client.groups) {
    if (Has(settings.allowGids, std::stoll(group))) return {};
  }
  return "not an admitted user or group";
}

std::string WhyNotTrusted(const PeerIdentity& service, const Settings& settings) {
  const std::int64_t uid = service.credentials.uid;
  if (uid < 0) return "cannot tell which user runs the service: " + service.error;
  if (uid == static_cast<std::int64_t>(::geteuid()) || uid == 0 ||
      Has(settings.serviceUids, uid)) {
    return {};
  }
  // Accounts named in the settings file or VYR_IPC_SERVICE_USERS: looked up now, so that a
  // service account made or renumbered since is found as it is.
  std::vector<std::int64_t> named;
  if (std::string why = AddServiceUsers(named); !why.empty()) return why;
  if (Has(named, uid)) return {};
  return "the service runs as uid " + std::to_string(uid) +
         ", not as this user, root or a user of " + settings::kServiceUids + " or " +
         settings::kServiceUsers + " (or service-users of " + settings::kConfig +
         "); it is not trusted";
}

std::string RefusalText() {
  return "the service refused this user (uid " + std::to_string(::geteuid()) + ", gid " +
         std::to_string(::getegid()) + "): it admits only its own user and those of its " +
         settings::kAllowUids + " and " + settings::kAllowGids;
}

}  // namespace vyr::proglibs::ipc2
