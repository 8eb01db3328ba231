// Runs a program as another user, for the tests of services and clients of different users
// (the tests run as root).
//
//   zorvane_as_user UID GID GROUPS PROGRAM [ARGUMENT...]
//
// GROUPS: the supplementary groups, comma-separated, or "-" for none. Exits 120 when the user
// cannot be taken on, else becomes PROGRAM, in / (the user may be unable to enter the
// directory it was started in).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) return 120;
  const auto uid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
  const auto gid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
  std::vector<gid_t> groups;
  if (std::string(argv[3]) != "-") {
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) {
      groups.push_back(static_cast<gid_t>(std::strtoul(item.c_str(), nullptr, 10)));
    }
  }
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
      ::setuid(uid) != 0 || ::geteuid() != uid) {
    std::perror("zorvane_as_user");
    return 120;
  }
  if (::chdir("/") != 0) {
    std::perror("zorvane_as_user: chdir");
    return 120;
  }
  ::execv(argv[4], argv + 4);
  std::perror("zorvane_as_user: exec");
  return 120;
}
