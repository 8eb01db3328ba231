// The counters of zorvane-forward for Prometheus (metrics.h), from its Counters and its spool's.
//
// Metric families (counters are sampled with "_total"):
//   zorvane_forward_entries_received      counter  entries the service delivered
//   zorvane_forward_entries_spooled       counter  entries written to the spool
//   zorvane_forward_entries_published     counter  PUBLISH packets sent, resends included
//   zorvane_forward_entries_acknowledged  counter  entries the broker accepted
//   zorvane_forward_entries_refused       counter  entries the broker refused for good
//   zorvane_forward_entries_dropped       counter  entries dropped from the full spool
//   zorvane_forward_spool_entries         gauge    entries in the spool, not acknowledged
//   zorvane_forward_spool_bytes           gauge    bytes of the spool's files
//   zorvane_forward_broker_reconnects     counter  connections to a broker made again
//   zorvane_forward_service_reconnects    counter  connections to the service made again
//
// Stateless; any thread.
#pragma once

#include "counters.h"
#include "metrics.h"
#include "spool.h"

namespace vyr::tools::forward {

MetricsText MetricsOf(const Counters& counters, const SpoolStats& spool);

}  // namespace vyr::tools::forward
