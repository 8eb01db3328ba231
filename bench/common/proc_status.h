// ProcessStatus: what Linux says about another process of ours in /proc: its thread count, its
// resident memory and its context switches, for benchmarks that show what connections cost.
//
// Threading: free functions without state; any thread.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

namespace vyr::bench {

struct ProcessStatus {
  long threads = 0;
  long residentKiB = 0;  // VmRSS
  long peakKiB = 0;      // VmHWM, the most it was resident
};

// The status of `pid`, or nothing when it is gone.
inline std::optional<ProcessStatus> ReadProcessStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return std::nullopt;
  ProcessStatus status;
  bool any = false;
  std::string line;
  while (std::getline(in, line)) {
    long value = 0;
    if (std::sscanf(line.c_str(), "Threads: %ld", &value) == 1) {
      status.threads = value;
      any = true;
    } else if (std::sscanf(line.c_str(), "VmRSS: %ld", &value) == 1) {
      status.residentKiB = value;
    } else if (std::sscanf(line.c_str(), "VmHWM: %ld", &value) == 1) {
      status.peakKiB = value;
    }
  }
  if (!any) return std::nullopt;
  return status;
}

enum class Switches {
  kAll,        // voluntary and not
  kVoluntary,  // a thread waited: what a design's wake-ups cost, not what other load takes
};

// Context switches of all threads that `pid` has now (the process's own line counts only its
// first thread). Those of threads that ended are not in it, so a difference of two readings is
// a lower bound when threads come and go.
inline long ContextSwitches(pid_t pid, Switches which = Switches::kAll) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  long total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      long value = 0;
      if (std::sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &value) == 1 ||
          (which == Switches::kAll &&
           std::sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &value) == 1)) {
        total += value;
      }
    }
  }
  ::closedir(dir);
  return total;
}

}  // namespace vyr::bench
