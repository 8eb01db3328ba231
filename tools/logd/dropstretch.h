// DropStretch: when zorvane-logd tells, for one client, that entries are dropped for it.
//
// A stretch begins with the first entry dropped because the client's queue is full, and ends
// once the queue has drained to half its capacity (not at the first free slot: a client just
// slower than its source would otherwise begin and end a stretch with every entry). The start
// of a stretch is told, and then its end with the number dropped, at most once per `floor`: a
// stretch that begins sooner after the last one told is not told, and what it dropped is added
// to the next end that is told, which names how many stretches it covers. So a client that
// keeps falling behind costs at most two lines per `floor`; every drop is still counted by the
// channel and shown when the client goes.
//
// Threading: none of its own; the channel calls it under its lock. The caller gives the time,
// so that tests can step it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vyr::tools {

class DropStretch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // At most one pair of lines per this long, per client.
  static constexpr std::chrono::seconds kDefaultFloor{5};

  DropStretch(std::size_t capacity, std::chrono::steady_clock::duration floor);

  // An entry was dropped for the full queue: the line to log when this begins a stretch that
  // is told.
  std::optional<std::string> Dropped(TimePoint now);
  // `count` more entries were dropped in the stretch that runs (Dropped began it).
  void DroppedMore(std::uint64_t count) { dropped_ += count; }
  // The queue holds `pending` entries now: the line to log when that ends a stretch that was
  // told.
  std::optional<std::string> Drained(std::size_t pending);

 private:
  enum class State { kQuiet, kTold, kUntold };

  const std::size_t capacity_;
  const std::chrono::steady_clock::duration floor_;
  State state_ = State::kQuiet;
  std::optional<TimePoint> lastTold_;  // when a stretch was last told to begin
  std::uint64_t dropped_ = 0;          // since the last end that was told
  std::uint64_t stretches_ = 0;        // begun since the last end that was told
};

}  // namespace vyr::tools
