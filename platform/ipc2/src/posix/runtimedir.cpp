// The runtime directory and the socket paths of services.
#include "posix/runtimedir.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "posix/settingsfile.h"
#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

// True when `dir` is a directory of the user `uid` that nobody else may write.
bool IsPrivateDirectoryOf(const std::string& dir, uid_t uid) {
  struct stat st {};
  // A failed lstat ends the test before st is read, and a symbolic link at the path does not count
  // as a directory.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The choices in order: an absolute XDG_RUNTIME_DIR, the per-user directory if it is private,
// /run/vyr-ipc for root, else an error. With the variable unset, uid 1000 gets
// /run/user/1000/vyr-ipc. Nothing is created here; PrepareServiceDirectory does that when a
// service is published.
PathResult DefaultDirectory() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or empty value is passed over, not reported as an error.
  if (xdg != nullptr && xdg[0] == '/') return {std::string(xdg) + "/vyr-ipc", ""};
  const uid_t uid = ::geteuid();
  const std::string perUser = "/run/user/" + std::to_string(uid);
  if (IsPrivateDirectoryOf(perUser, uid)) return {perUser + "/vyr-ipc", ""};
  if (uid == 0) return {"/run/vyr-ipc", ""};
  return {"", std::string("no runtime directory: XDG_RUNTIME_DIR is not set and ") + perUser +
                  " does not exist; set XDG_RUNTIME_DIR, or " + settings::kDirectory +
                  " to a directory of this user's (for example " + settings::kDirectory +
                  "=$HOME/.vyr-ipc)"};
}

}  // namespace

// The environment variable wins over the settings file, and the file over the default. The file is
// read only when the variable is unset or empty.
PathResult RuntimeDirectory() {
  const char* configured = std::getenv(settings::kDirectory);
  if (configured == nullptr || configured[0] == '\0') {
    const SettingsFile file = ReadSettingsFile();
    // An error in the file ends the search: falling back to the default could make client and
    // service use different directories.
    if (!file.error.empty()) return {"", file.error};
    if (file.dir.empty()) return DefaultDirectory();
    return {file.dir, ""};
  }
  const std::string dir = configured;
  if (dir[0] != '/') {
    return {"", "runtime directory \"" + dir + "\" (" + settings::kDirectory +
                    ") is not an absolute path"};
  }
  return {dir, ""};
}

// Dial and Publish both get their path here, so they meet at the same socket. On failure the path
// is empty and the error set.
PathResult SocketPathOf(const std::string& serviceName) {
  if (!IsPlainServiceName(serviceName)) {
    return {"", "service name is not a plain name (letters, digits, '.', '_', '-', at most 64)"};
  }
  PathResult dir = RuntimeDirectory();
  if (!dir.error.empty()) return dir;
  std::string path = dir.path + "/" + serviceName;
  // The terminating NUL needs a byte too: with Linux's 108-byte sun_path, 107 characters is the
  // longest path. Callers copy size() + 1 bytes relying on this.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return {"", "socket path \"" + path + "\" is too long for a Unix socket"};
  }
  return {path, ""};
}

std::string PrepareServiceDirectory(const std::string& dir, bool othersAdmitted) {
  // Makes the last component only, so the parent must exist. A directory already there goes
  // through the same checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot make runtime directory \"" + dir + "\": " + std::strerror(errno);
  }
  struct stat st {};
  // lstat: a symbolic link in place of the directory is refused, whoever made it.
  if (::lstat(dir.c_str(), &st) != 0) {
    return "cannot inspect runtime directory \"" + dir + "\": " + std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) return "runtime directory \"" + dir + "\" is not a directory";
  if (st.st_uid != ::geteuid()) {
    return "runtime directory \"" + dir + "\" belongs to another user (uid " +
           std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "runtime directory \"" + dir +
           "\" may be written by group or others; make it mode 0700 (or 0711)";
  }
  // Search without read lets others reach a socket by name but not list the directory. Both bits
  // are required: 0710 & 0011 gives 0010, so chmod sets 0711.
  constexpr mode_t kSearch = S_IXGRP | S_IXOTH;
  if (othersAdmitted && (st.st_mode & kSearch) != kSearch &&
      ::chmod(dir.c_str(), (st.st_mode & 07777) | kSearch) != 0) {
    return "cannot let the admitted users through runtime directory \"" + dir +
           "\" (mode 0711): " + std::strerror(errno);
  }
  return "";
}

}  // namespace vyr::proglibs::ipc2
