// The counters of zorvane-forward as metric families.
#include "forwardmetrics.h"

namespace vyr::tools::forward {

// Each atomic of `c` is loaded on its own while other threads go on counting, so the numbers need
// not belong to one instant: acknowledged may already include an entry that came in after received
// was read. The caller takes `spool` beforehand.
MetricsText MetricsOf(const Counters& c, const SpoolStats& spool) {
  MetricsText m;
  // The names go in without the "_total" that counters are sampled with. Pending entries and bytes
  // can fall as well as rise, hence gauges.
  m.Counter("zorvane_forward_entries_received", "Entries the service delivered.", c.received)
      .Counter("zorvane_forward_entries_spooled", "Entries written to the spool.", spool.appended)
      .Counter("zorvane_forward_entries_published", "PUBLISH packets sent, resends included.",
               c.published)
      .Counter("zorvane_forward_entries_acknowledged", "Entries the broker accepted.",
               c.acknowledged)
      .Counter("zorvane_forward_entries_refused", "Entries the broker refused for good.",
               c.refused)
      .Counter("zorvane_forward_entries_dropped", "Entries dropped from the full spool.",
               spool.dropped)
      .Gauge("zorvane_forward_spool_entries", "Entries in the spool, not acknowledged.",
             static_cast<double>(spool.pending))
      .Gauge("zorvane_forward_spool_bytes", "Bytes of the spool's files.",
             static_cast<double>(spool.bytes))
      .Counter("zorvane_forward_broker_reconnects", "Connections to a broker made again.",
               c.brokerReconnects)
      .Counter("zorvane_forward_service_reconnects", "Connections to the service made again.",
               c.serviceReconnects);
  return m;
}

}  // namespace vyr::tools::forward
