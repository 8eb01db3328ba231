// The STATUS= line and the metrics of zorvane-logd.
#include "observation.h"

#include <cstdio>

#include "words.h"

namespace vyr::tools {

// Copies the service's running numbers into one plain struct and turns that struct into two texts,
// a short status line and a set of metrics. CountsOf is the step that touches the service;
// StatusLine and MetricsOf work from the struct alone, so one reading can feed both. The reload
// count is handed in by the caller.
LogdCounts CountsOf(LogService& service, std::uint64_t reloads) {
  LogdCounts counts;
  counts.accepted = service.Accepted();
  counts.clients = service.Clients().GetTotals();
  counts.errors = service.Errors().GetCounts();
  counts.errorCapacity = service.Errors().Capacity();
  counts.reloads = reloads;
  return counts;
}

std::string StatusLine(const LogdCounts& counts, double entriesPerSecond) {
  char rate[32];
  // Rounds to one decimal, so 4.96 becomes "5.0". snprintf is bounded by the buffer: a huge rate
  // is cut short and cannot overrun it.
  std::snprintf(rate, sizeof rate, "%.1f", entriesPerSecond);
  // The last figure is errors.waiting, what the queue holds now, and not the running total
  // errors.queued.
  return Counted(counts.clients.clients, "client", "clients") + ", " + rate + " entries/s, " +
         std::to_string(counts.clients.dropped) + " dropped, " +
         Counted(counts.errors.waiting, "error", "errors") + " queued";
}

MetricsText MetricsOf(const LogdCounts& c) {
  MetricsText m;
  // Values that can fall, such as the clients registered now, go out as gauges; running totals go
  // out as counters.
  m.Counter("zorvane_logd_entries_accepted", "Entries the source gave.", c.accepted)
      .Counter("zorvane_logd_entries_delivered",
               "Entries handed to monitor clients, summed over the clients.", c.clients.delivered)
      .Counter("zorvane_logd_entries_dropped",
               "Entries dropped for clients whose queue was full.", c.clients.dropped)
      .Gauge("zorvane_logd_clients", "Monitor clients registered now.",
             static_cast<double>(c.clients.clients))
      .Counter("zorvane_logd_clients_registered", "Registrations of monitor clients.",
               c.clients.registered)
      .Gauge("zorvane_logd_errors_waiting", "Controller errors in the queue now.",
             static_cast<double>(c.errors.waiting))
      .Gauge("zorvane_logd_error_queue_capacity", "Controller errors the queue keeps at most.",
             static_cast<double>(c.errorCapacity))
      .Counter("zorvane_logd_errors_queued", "Controller errors queued.", c.errors.queued)
      .Counter("zorvane_logd_errors_taken", "Controller errors taken by getNextControllerError.",
               c.errors.taken)
      .Counter("zorvane_logd_errors_dropped", "Controller errors pushed out of the full queue.",
               c.errors.dropped)
      .Counter("zorvane_logd_reloads", "Reloads of the settings (SIGHUP).", c.reloads);
  return m;
}

}  // namespace vyr::tools
