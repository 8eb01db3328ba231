// MetricsServer: the HTTP endpoint that Prometheus scrapes, on a loopback address or a Unix
// socket (never on an address that other hosts reach: the counters are the operator's).
//
//   --metrics-listen 127.0.0.1:9464   an IPv4 loopback address (127.0.0.0/8) and a port
//   --metrics-listen [::1]:9464       the IPv6 loopback address
//   --metrics-listen localhost:9464   127.0.0.1
//   --metrics-listen /run/x/metrics   a Unix socket at an absolute path (mode 0660; a socket
//                                     left there by an earlier run is replaced, anything else
//                                     is refused)
// Port 0 lets the system choose; Where() says which was taken.
//
// GET /metrics (or /) answers the counters that `render` gives, in OpenMetrics when the
// request's Accept header asks for application/openmetrics-text, else in the Prometheus text
// format (metrics.h); HEAD the same without the body; other paths 404, other methods 405.
// Every connection is closed after one answer. Bounds, each enforced where it is named:
// kMaxConnections scrapes at once (more wait in the listen queue), kMaxRequestBytes of request
// head (a longer one gets 431), kTimeout for a connection from its accept to its last byte
// written (a slow or silent peer is closed then).
//
// Threading: one thread of its own serves every connection; `render` runs on it. Lifetime: the
// destructor stops the thread and closes (and for a Unix socket removes) the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "metrics.h"

namespace vyr::tools {

class MetricsServer {
 public:
  using Render = std::function<std::string(MetricsFormat)>;

  static constexpr std::size_t kMaxConnections = 4;
  static constexpr std::size_t kMaxRequestBytes = 8192;
  static constexpr std::chrono::seconds kTimeout{5};

  // Listens at `where` (see above) and starts serving; nothing, with `error` set, when it
  // cannot.
  static std::unique_ptr<MetricsServer> Start(const std::string& where, Render render,
                                              std::string& error);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The address served, with the port the system chose: "127.0.0.1:9464", "[::1]:9464" or
  // the socket's path.
  const std::string& Where() const { return where_; }

 private:
  MetricsServer(int listenFd, std::string where, std::string unixPath, Render render);
  void Run();

  const int listenFd_;
  const std::string where_;
  const std::string unixPath_;  // empty for a TCP socket
  const Render render_;
  int wakeFds_[2] = {-1, -1};  // a byte in [1] ends Run
  std::thread thread_;
};

}  // namespace vyr::tools
