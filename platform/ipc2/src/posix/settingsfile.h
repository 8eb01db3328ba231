// SettingsFile: the runtime's settings file, for clients of a service that runs as a system
// service under an account of its own. VYR_IPC_CONFIG names it (a package installs one, for
// example /etc/zorvane/ipc.conf); lines of "name = value", '#' opening a comment line:
//
//   dir = /run/zorvane            the socket directory, as VYR_IPC_DIR (which wins when set)
//   service-users = zorvane       accounts, by name, that a service may run as, besides the
//                                 client's own user and root (comma-separated); resolved
//                                 with the system's user database at each connect
//
// The file is refused, and nothing of it used, unless it is a regular file that belongs to
// root or to this user and may be written by nobody else, in a folder that is the same: a file
// that others could change would let them choose which service a client trusts. It is refused
// too when larger than kMaxSettingsFileBytes or when it holds anything else. A name that is no
// account fails the connect, naming it. VYR_IPC_SERVICE_USERS adds names in the same way.
//
// Threading: stateless; any thread (it reads the file and the user database each time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::proglibs::ipc2 {

inline constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

struct SettingsFile {
  bool given = false;  // VYR_IPC_CONFIG is set
  std::string path;
  std::string error;  // why the file is refused, when it is
  std::string dir;
  std::vector<std::string> serviceUsers;
};

// The file that VYR_IPC_CONFIG names, read and checked now.
SettingsFile ReadSettingsFile();

// Reads the file at `path` (see above); for the tests and ReadSettingsFile.
SettingsFile ReadSettingsFileAt(const std::string& path);

// The user ids of the accounts that the settings file and VYR_IPC_SERVICE_USERS name, added to
// `uids`; empty when all were found, else why not (the file refused, a name that is no
// account).
std::string AddServiceUsers(std::vector<std::int64_t>& uids);

}  // namespace vyr::proglibs::ipc2
