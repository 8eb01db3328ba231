// ErrorQueue: the controller errors that zorvane-logd keeps for getNextControllerError.
//
// The entries of the error types (LOGTYPE_ORE, LOGTYPE_MRE, LOGTYPE_PE and LOGTYPE_MORPE; not
// LOGTYPE_WAR and not LOGTYPE_EVENT) are queued in the order they were accepted, at most
// `capacity` of them. When the queue is full the oldest entry is dropped to make room, so the
// queue always holds the most recent errors; drops are counted.
//
// Threading: every operation may be called from any thread; one mutex guards the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "vyr/iface/zorvane/logmessage.h"
#include "vyr/iface/zorvane/logtype.h"

namespace vyr::tools {

// True for the types that are queued as controller errors.
bool IsControllerError(vyr::iface::zorvane::LogType type);

class ErrorQueue {
 public:
  explicit ErrorQueue(std::size_t capacity);

  // Queues `message`, which the queue then shares with the service's clients (no copy); false
  // when the oldest entry had to be dropped for it.
  bool Push(std::shared_ptr<const vyr::iface::zorvane::LogMessage> message);
  bool Push(vyr::iface::zorvane::LogMessage message);
  // Takes the oldest entry out into `message` and gives true; false with `message` untouched
  // when the queue is empty.
  bool Pop(vyr::iface::zorvane::LogMessage& message);

  struct Counts {
    std::size_t waiting = 0;    // in the queue now
    std::uint64_t queued = 0;   // ever pushed
    std::uint64_t taken = 0;    // popped
    std::uint64_t dropped = 0;  // pushed out by newer ones, or refused with capacity 0
  };

  // A new bound (a reload): the oldest entries beyond it are dropped, and counted; gives how
  // many.
  std::size_t SetCapacity(std::size_t capacity);
  std::size_t Capacity() const;

  std::size_t Size() const;
  std::uint64_t Dropped() const;
  Counts GetCounts() const;

 private:
  mutable std::mutex mutex_;
  std::size_t capacity_;  // guarded by mutex_
  std::deque<std::shared_ptr<const vyr::iface::zorvane::LogMessage>> entries_;  // guarded by mutex_
  std::uint64_t queued_ = 0;   // guarded by mutex_
  std::uint64_t taken_ = 0;    // guarded by mutex_
  std::uint64_t dropped_ = 0;  // guarded by mutex_
};

}  // namespace vyr::tools
