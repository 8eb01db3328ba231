// Reading the runtime's settings file and resolving the accounts it names.
#include "posix/settingsfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "vyr/proglibs/ipc2/settings.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Gives `text` without blanks at either end, or empty when it holds nothing else. '\r' counts as a
// blank, so a file with CRLF line ends parses the same: "dir = /run/x\r" loses its '\r'.
std::string Trimmed(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The items of a comma-separated list, blanks around them dropped, empty ones left out.
std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // `<=` lets the piece after a last comma be looked at too; it is empty and dropped. For "a, ,b"
  // the pieces are "a", " " and "b", and the result is "a" and "b".
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = Trimmed(list.substr(start, comma - start));
    if (!item.empty()) items.push_back(item);
    start = comma + 1;
  }
  return items;
}

// Empty when `st` is of root or of this user and nobody else may write it, else why not.
std::string OwnedSafely(const struct stat& st, const std::string& what) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return what + " belongs to another user (uid " + std::to_string(st.st_uid) +
           ") than root or this user";
  }
  // Mode 0644 passes, 0664 and 0646 do not; read permission for others does not matter here.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " may be written by group or others";
  return "";
}

}  // namespace

SettingsFile ReadSettingsFileAt(const std::string& path) {
  SettingsFile file;
  file.given = true;
  file.path = path;
  // Starts from a fresh SettingsFile, so a `dir` or user already parsed from earlier lines never
  // reaches the caller beside an error.
  const auto refuse = [&](const std::string& why) {
    SettingsFile refused;
    refused.given = true;
    refused.path = path;
    refused.error = "settings file \"" + path + "\" (" + settings::kConfig + "): " + why +
                    "; it is not used";
    return refused;
  };
  if (path.empty() || path[0] != '/') return refuse("not an absolute path");
  // The part before the last '/', but at least one character: "/etc/zorvane/ipc.conf" gives
  // "/etc/zorvane", and "/ipc.conf" gives "/" rather than an empty path.
  const std::string folder = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return refuse(std::string("its folder: ") + std::strerror(errno));
  if (const std::string why = OwnedSafely(st, "its folder " + folder); !why.empty()) {
    return refuse(why);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks below use fstat
  // on this descriptor, so they judge the very file that is read, even if the path is renamed
  // meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return refuse(std::strerror(errno));
  std::string text;
  std::string why;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (static_cast<std::size_t>(st.st_size) > kMaxSettingsFileBytes) {
    why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
  } else {
    why = OwnedSafely(st, "it");
  }
  // From here on a failure is kept in `why` instead of returned, so that every outcome passes the
  // one close below.
  if (why.empty()) {
    char buffer[4096];
    for (;;) {
      const auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kMaxSettingsFileBytes) {  // grew while read
        why = "larger than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty()) return refuse(why);

  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = Trimmed(text.substr(start, end - start));
    start = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches what
    // an editor shows.
    ++lineNumber;
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits: "dir = /run/a=b" gives the value "/run/a=b".
    const auto equals = line.find('=');
    const std::string where = "line " + std::to_string(lineNumber);
    if (equals == std::string::npos) return refuse(where + " is not \"name = value\"");
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string value = Trimmed(line.substr(equals + 1));
    if (name == "dir") {
      if (value.empty() || value[0] != '/') return refuse(where + ": dir is not an absolute path");
      // A later `dir` line replaces an earlier one, while repeated `service-users` lines add up.
      file.dir = value;
    } else if (name == "service-users") {
      for (auto& user : Items(value)) file.serviceUsers.push_back(std::move(user));
    } else {
      return refuse(where + ": \"" + name + "\" is not a setting (dir, service-users)");
    }
  }
  return file;
}

SettingsFile ReadSettingsFile() {
  const char* path = std::getenv(settings::kConfig);
  // A variable set to nothing counts as unset: `given` stays false and there is no error.
  if (path == nullptr || *path == '\0') return {};
  return ReadSettingsFileAt(path);
}

// Gathers names from the file and then from the environment, each with its source for the error
// text, and looks them up in that order. The first failure ends it; ids found before stay in
// `uids`.
std::string AddServiceUsers(std::vector<std::int64_t>& uids) {
  const SettingsFile file = ReadSettingsFile();
  if (!file.error.empty()) return file.error;
  std::vector<std::pair<std::string, std::string>> names;  // name, where it was given
  for (const auto& user : file.serviceUsers) names.emplace_back(user, "\"" + file.path + "\"");
  if (const char* list = std::getenv(settings::kServiceUsers)) {
    for (const auto& user : Items(list)) names.emplace_back(user, settings::kServiceUsers);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no size; 16384 is then only a first try.
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  for (const auto& [name, where] : names) {
    passwd entry{};
    passwd* found = nullptr;
    int error = 0;
    // ERANGE means the entry did not fit: the buffer doubles and the same name is asked again,
    // until it holds at least 1 MiB. From 16384 that is six doublings. The larger buffer serves
    // the names after it.
    while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
               ERANGE &&
           buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    // getpwnam_r reports an unknown name as a null `found` with error 0; a nonzero error is a
    // failed lookup, and its text is added.
    if (found == nullptr) {
      return "the service user \"" + name + "\" (in " + where + ") is not an account here" +
             (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    }
    uids.push_back(static_cast<std::int64_t>(found->pw_uid));
  }
  return "";
}

}  // namespace vyr::proglibs::ipc2
