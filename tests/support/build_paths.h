// The paths a test or benchmark program runs or reads: programs of this build and files of the
// source tree. Each program defines the ones it uses (vyr_build_paths in its CMakeLists.txt,
// from cmake/VyrBuildPaths.cmake); using one that it was not given fails at link time.
#pragma once

namespace vyr::testing::paths {

// Programs of this build.
extern const char* const kLogd;                ///< zorvane-logd
extern const char* const kMonitor;             ///< zorvane-monitor
extern const char* const kForward;             ///< zorvane-forward
extern const char* const kConnectExample;      ///< the installed example's program
extern const char* const kTestService;         ///< the binding's test service
extern const char* const kTestClient;          ///< the binding's test client
extern const char* const kTestCaller;          ///< the binding's test caller
extern const char* const kAsUser;              ///< runs a program as another user
extern const char* const kMisbehavingService;  ///< a service whose answers cannot be read
extern const char* const kTestPeer;            ///< the runtime's scriptable peer process
extern const char* const kBenchService;        ///< the benchmarks' service

// Files of the source tree.
extern const char* const kSampleLog;         ///< samples/sample-log.jsonl
extern const char* const kReadme;            ///< README.md
extern const char* const kJsonlineFindings;  ///< tests/tools/fixtures/jsonline

}  // namespace vyr::testing::paths
