// The default sink's limit on repeated reports.
#include "repeatlimit.h"

#include <utility>

namespace vyr::diagnostics {

namespace {

std::string PlaceOf(const Record& record) {
  return record.file + ':' + std::to_string(record.line);
}

}  // namespace

RepeatLimiter::Verdict RepeatLimiter::Admit(Record record, Clock::time_point now) {
  // Returns before anything is tracked, so with a zero or negative interval places_ stays empty
  // and Due and TakeAll give nothing.
  if (interval_ <= Clock::duration::zero()) return {true, 0};
  std::string key = PlaceOf(record);
  const auto it = places_.find(key);
  if (it == places_.end()) {
    // When the table is full the report is still written but gets no entry, so its place stays
    // unlimited until Due frees a slot.
    if (places_.size() < kMaxPlaces) places_.emplace(std::move(key), Place{now, 0, {}});
    return {true, 0};
  }
  Place& place = it->second;
  // Left-out reports do not move `since`, so a steady flood cannot postpone the end of its
  // interval.
  if (now - place.since < interval_) {
    ++place.leftOut;
    place.last = std::move(record);
    return {false, 0};
  }
  const std::uint64_t leftOut = std::exchange(place.leftOut, 0);
  place.since = now;
  place.last = Record{};
  return {true, leftOut};
}

std::vector<RepeatLimiter::Pending> RepeatLimiter::Due(Clock::time_point now) {
  std::vector<Pending> due;
  for (auto it = places_.begin(); it != places_.end();) {
    if (now - it->second.since < interval_) {
      ++it;
      continue;
    }
    if (it->second.leftOut > 0) due.push_back({std::move(it->second.last), it->second.leftOut});
    // erase gives the next iterator, so only the branch that keeps a place advances `it`.
    it = places_.erase(it);
  }
  return due;
}

std::vector<RepeatLimiter::Pending> RepeatLimiter::TakeAll() {
  std::vector<Pending> all;
  for (auto& [key, place] : places_) {
    if (place.leftOut > 0) all.push_back({std::move(place.last), place.leftOut});
  }
  places_.clear();
  return all;
}

}  // namespace vyr::diagnostics
