/*
 * Turns the drops and drains of one client's queue into log lines, with state_ and the last told
 * start deciding which calls return text.
 */
#include "dropstretch.h"

#include "words.h"

namespace vyr::tools {

DropStretch::DropStretch(std::size_t capacity, std::chrono::steady_clock::duration floor)
    : capacity_(capacity), floor_(floor) {}

std::optional<std::string> DropStretch::Dropped(TimePoint now) {
  ++dropped_;
  if (state_ != State::kQuiet) return std::nullopt;
  ++stretches_;
  // An untold start leaves lastTold_ alone: with a 5 s floor and a start told at 0 s, one at 3 s
  // is silent, one at 6 s is told.
  if (lastTold_ && now - *lastTold_ < floor_) {
    state_ = State::kUntold;
    return std::nullopt;
  }
  state_ = State::kTold;
  lastTold_ = now;
  return "its queue of " + Counted(capacity_, "entry", "entries") +
         " is full; entries for it are dropped";
}

std::optional<std::string> DropStretch::Drained(std::size_t pending) {
  // A capacity of 5 halves to 2, so 3 pending entries do not end the stretch.
  if (state_ == State::kQuiet || pending > capacity_ / 2) return std::nullopt;
  const bool told = state_ == State::kTold;
  state_ = State::kQuiet;
  if (!told) return std::nullopt;  // its drops go to the next end that is told
  std::string line = "its queue has room again; " + Counted(dropped_, "entry was", "entries were") +
                     " dropped for it";
  if (stretches_ > 1) line += " in " + std::to_string(stretches_) + " stretches";
  dropped_ = 0;
  stretches_ = 0;
  return line;
}

}  // namespace vyr::tools
