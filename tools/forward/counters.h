// Counters: what the forwarder has done since it started, logged at an interval and on SIGUSR1.
// Those of the spool (spooled, dropped, pending) are kept by the spool and joined in Format.
//
// Threading: any thread; each counter is an atomic of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "spool.h"

namespace vyr::tools::forward {

struct Counters {
  std::atomic<std::uint64_t> received{0};      // entries the service delivered
  std::atomic<std::uint64_t> published{0};     // PUBLISH packets sent, resends included
  std::atomic<std::uint64_t> acknowledged{0};  // PUBACKs that accepted an entry
  std::atomic<std::uint64_t> refused{0};       // PUBACKs that refused an entry for good
  std::atomic<std::uint64_t> brokerReconnects{0};
  std::atomic<std::uint64_t> serviceReconnects{0};

  // "received 10, spooled 10, published 12, acknowledged 10, ..." with the spool's counts.
  std::string Format(const SpoolStats& spool) const {
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    return "received " + n(received) + ", spooled " + n(spool.appended) + ", published " +
           n(published) + ", acknowledged " + n(acknowledged) + ", refused " + n(refused) +
           ", dropped " + n(spool.dropped) + ", pending " + n(spool.pending) + " (" +
           n(spool.bytes) + " bytes), broker reconnects " + n(brokerReconnects) +
           ", service reconnects " + n(serviceReconnects) + ", next seq " + n(spool.nextSeq);
  }
};

}  // namespace vyr::tools::forward
