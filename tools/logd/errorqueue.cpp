/*
 * Holds a bounded first-in, first-out queue of shared, constant log entries in which a new entry
 * pushes out the oldest. Each change to the deque and its counters is made under one lock, so
 * GetCounts reads a consistent set: queued equals waiting plus taken plus dropped, a refused entry
 * included. Dropped entries are moved into locals declared before the lock, so freeing them does
 * not hold up other threads.
 */
#include "errorqueue.h"

#include <utility>

namespace vyr::tools {

namespace zv = vyr::iface::zorvane;

bool IsControllerError(zv::LogType type) {
  switch (type) {
    case zv::LOGTYPE_ORE:
    case zv::LOGTYPE_MRE:
    case zv::LOGTYPE_PE:
    case zv::LOGTYPE_MORPE:
      return true;
    default:
      return false;
  }
}

ErrorQueue::ErrorQueue(std::size_t capacity) : capacity_(capacity) {}

bool ErrorQueue::Push(zv::LogMessage message) {
  return Push(std::make_shared<const zv::LogMessage>(std::move(message)));
}

bool ErrorQueue::Push(std::shared_ptr<const zv::LogMessage> message) {
  // The dropped entry dies after the lock is released.
  std::shared_ptr<const zv::LogMessage> dropped;
  std::lock_guard lock(mutex_);
  ++queued_;
  // With a bound of 0 the size test below would hold for an empty deque, and front() on that is
  // undefined.
  if (capacity_ == 0) {
    ++dropped_;
    return false;
  }
  bool kept = true;
  // One removal is enough because SetCapacity trims to a new bound at once. With a bound of 3 and
  // A, B, C queued, D drops A and is queued itself, yet the result is false.
  if (entries_.size() >= capacity_) {
    dropped = std::move(entries_.front());
    entries_.pop_front();
    ++dropped_;
    kept = false;
  }
  entries_.push_back(std::move(message));
  return kept;
}

bool ErrorQueue::Pop(zv::LogMessage& message) {
  std::unique_lock lock(mutex_);
  if (entries_.empty()) return false;
  // Shared with the clients that have it still: copied out (after the lock is released).
  const std::shared_ptr<const zv::LogMessage> oldest = std::move(entries_.front());
  entries_.pop_front();
  ++taken_;
  lock.unlock();
  message = *oldest;
  return true;
}

std::size_t ErrorQueue::SetCapacity(std::size_t capacity) {
  // The dropped entries die after the lock is released.
  std::deque<std::shared_ptr<const zv::LogMessage>> dropped;
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  while (entries_.size() > capacity_) {
    dropped.push_back(std::move(entries_.front()));
    entries_.pop_front();
    ++dropped_;
  }
  return dropped.size();
}

std::size_t ErrorQueue::Capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

std::size_t ErrorQueue::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ErrorQueue::Counts ErrorQueue::GetCounts() const {
  std::lock_guard lock(mutex_);
  return Counts{entries_.size(), queued_, taken_, dropped_};
}

std::uint64_t ErrorQueue::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace vyr::tools
