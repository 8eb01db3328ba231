// The runtime directory and the socket paths of services.
#include "runtimedir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Picks the directory that holds service sockets and builds the path of one socket in it.
// SocketPathOf checks the name first, so a refused name never touches the file system;
// RuntimeDirectory then takes the configured or default directory, makes it if missing and checks
// it. A refusal at any step comes back as text in the result's error, with an empty path.
std::string DefaultDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vyr-ipc";
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  // The uid keeps users who share one base apart: with neither variable usable, user 1000 gets
  // /tmp/vyr-ipc-1000.
  return base + "/vyr-ipc-" + std::to_string(geteuid());
}

}  // namespace

PathResult RuntimeDirectory() {
  const char* configured = std::getenv(settings::kDirectory);
  const std::string dir =
      (configured != nullptr && configured[0] != '\0') ? configured : DefaultDirectory();
  if (dir[0] != '/') return {"", "runtime directory \"" + dir + "\" is not an absolute path"};
  // EEXIST is no failure: a directory from an earlier run is reused, and the checks below decide
  // whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return {"", "cannot make runtime directory \"" + dir + "\": " + std::strerror(errno)};
  }
  struct stat st {};
  // lstat: a symbolic link in place of the directory is refused, whoever made it.
  if (::lstat(dir.c_str(), &st) != 0) {
    return {"", "cannot inspect runtime directory \"" + dir + "\": " + std::strerror(errno)};
  }
  if (!S_ISDIR(st.st_mode)) return {"", "runtime directory \"" + dir + "\" is not a directory"};
  if (st.st_uid != geteuid()) {
    return {"", "runtime directory \"" + dir + "\" belongs to another user (uid " +
                    std::to_string(st.st_uid) + ")"};
  }
  // Needed for a directory that existed already: mode 0755 passes, while 0770 has the group write
  // bit and is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {"", "runtime directory \"" + dir +
                    "\" may be written by group or others; make it mode 0700"};
  }
  return {dir, ""};
}

PathResult SocketPathOf(const std::string& serviceName) {
  if (!IsPlainServiceName(serviceName)) {
    return {"", "service name is not a plain name (letters, digits, '.', '_', '-', at most 64)"};
  }
  PathResult dir = RuntimeDirectory();
  if (!dir.error.empty()) return dir;
  std::string path = dir.path + "/" + serviceName;
  // Equality is refused too, because the terminating NUL needs the last byte of sun_path.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return {"", "socket path \"" + path + "\" is too long for a Unix socket"};
  }
  return {path, ""};
}

}  // namespace vyr::proglibs::ipc2
