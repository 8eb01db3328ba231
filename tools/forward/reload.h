// What a reload (SIGHUP, `systemctl reload zorvane-forward`) changes in the forwarder: its
// command line and configuration file are read again (ReadOptionsAgain), and the settings read
// are compared with those it runs with.
//
// At once: --log-level, --stats-interval, --fsync-interval-ms, --metrics-file and
// --max-inflight (a smaller bound holds back new publications until the acknowledgements in
// flight are below it). Every other setting is fixed while the forwarder runs (the broker and
// how it is reached: addresses, TLS files, credentials, keep-alive and back-off; the topics:
// prefix, controller id; the MQTT client id; the name it registers under; the socket
// directory; the spool, its bound and fsync policy; the metrics endpoint): a change of one is
// logged as needing a restart, and it stays as it was.
//
// Stateless; the program's main thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "log.h"
#include "options.h"

namespace vyr::tools::forward {

struct ReloadPlan {
  Options applied;  // what the forwarder runs with from now on
  // What the log says, one line each: a setting taken at once (info), one that needs a
  // restart (warning), or that nothing changed.
  std::vector<std::pair<Level, std::string>> lines;
};

// `started`: what the forwarder started with (what needs a restart is compared with it);
// `applied`: what it runs with now; `fresh`: what was read again.
ReloadPlan PlanReload(const Options& started, const Options& applied, const Options& fresh);

}  // namespace vyr::tools::forward
