// Settings: the values of the runtime's environment variables (see settings.h among the public
// headers for their names and meaning), read and checked in one place.
//
// Threading: Read may be called from any thread; it reads the environment each time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyr::proglibs::ipc2 {

struct Settings {
  std::size_t maxFrameBytes = 16u << 20;
  std::vector<std::int64_t> allowUids;
  std::vector<std::int64_t> allowGids;
  std::vector<std::int64_t> serviceUids;  // besides our own user and root
  std::vector<std::string> allowSids;  // Windows: users and groups, as SID texts (S-1-5-...)
  std::vector<std::string> serviceSids;  // Windows: besides our own user and LocalSystem
  std::chrono::milliseconds callTimeout{0};  // 0: none
  int maxInFlight = 64;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds frameTimeout{10000};
  std::chrono::milliseconds releaseTimeout{2000};
  std::size_t maxConnectionBytes = 64u << 20;
  std::size_t maxTotalBytes = 512u << 20;
  int maxThreads = 32;
  int maxBlockedThreads = 256;
  std::size_t maxWriteQueueBytes = 4u << 20;
  std::chrono::milliseconds writeStallTimeout{10000};
  int maxAsyncCalls = 256;
  int maxTotalAsyncCalls = 4096;  // of the process: ReadProcessWide

  // The settings as the environment gives them now; bad values are reported and replaced by
  // their defaults.
  static Settings Read();
  // Only the settings of the whole process (threads, total bytes), read once at first use, so
  // that a bad value of another setting is not reported once more.
  static Settings ReadProcessWide();
};

}  // namespace vyr::proglibs::ipc2
