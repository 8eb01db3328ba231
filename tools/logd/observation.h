// What zorvane-logd shows of itself while it runs: the STATUS= line that `systemctl status`
// prints, and its counters for Prometheus (metrics.h), both made from one reading of the
// service's counts.
//
// Metric families (counters are sampled with "_total"):
//   zorvane_logd_entries_accepted       counter  entries the source gave
//   zorvane_logd_entries_delivered      counter  entries handed to clients, summed over them
//   zorvane_logd_entries_dropped        counter  entries dropped for clients whose queue was full
//   zorvane_logd_clients                gauge    monitor clients registered now
//   zorvane_logd_clients_registered     counter  registrations since the start
//   zorvane_logd_errors_waiting         gauge    controller errors in the queue now
//   zorvane_logd_error_queue_capacity   gauge    the queue's bound (--error-queue)
//   zorvane_logd_errors_queued          counter  controller errors queued
//   zorvane_logd_errors_taken           counter  errors taken by getNextControllerError
//   zorvane_logd_errors_dropped         counter  errors pushed out of the full queue
//   zorvane_logd_reloads                counter  reloads of the settings (SIGHUP)
//
// Stateless functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "clienttable.h"
#include "errorqueue.h"
#include "logservice.h"
#include "metrics.h"

namespace vyr::tools {

struct LogdCounts {
  std::uint64_t accepted = 0;
  ClientTable::Totals clients;
  ErrorQueue::Counts errors;
  std::size_t errorCapacity = 0;
  std::uint64_t reloads = 0;
};

LogdCounts CountsOf(LogService& service, std::uint64_t reloads);

// "2 clients, 5.0 entries/s, 0 dropped, 3 errors queued"
std::string StatusLine(const LogdCounts& counts, double entriesPerSecond);

MetricsText MetricsOf(const LogdCounts& counts);

}  // namespace vyr::tools
