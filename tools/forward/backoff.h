// The forwarder's back-off with jitter: a wait drawn evenly from the upper half of the back-off,
// so that the forwarders of a site that lost their broker (or their service) at the same moment
// do not all come back at the same moment.
//
// Any thread (one generator per thread).
#pragma once

#include <chrono>
#include <random>

namespace vyr::tools::forward {

inline std::chrono::milliseconds Jittered(std::chrono::milliseconds backoff) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const auto count = backoff.count();
  if (count < 2) return backoff;
  std::uniform_int_distribution<long long> half(count / 2, count);
  return std::chrono::milliseconds(half(generator));
}

}  // namespace vyr::tools::forward
