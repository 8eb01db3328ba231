// Watcher: tells the runtime's threads when a stream that nobody reads becomes readable, when
// an alarm is due, or when there is other work for them. It is the only place where a thread
// of the runtime's pool sleeps while it has nothing to do, so an idle process makes no system
// call at all: there is no periodic tick.
//
// The streams are watched one-shot: Arm asks for one notice; once a thread got it, the stream
// is not watched again until the next Arm. ArmWritable does the same for room to write. One implementation per system (epoll:
// posix/epollwatcher.cpp).
//
// Threading: every operation may be called from any thread. Many threads may sit in Wait at
// once; each notice (readiness, alarm, wake) goes to exactly one of them.
// Ownership: the pool owns its watcher. A stream must be removed before it is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

class Watcher {
 public:
  struct Event {
    enum class Kind {
      Readable,  // the stream added under `key` has bytes, or its peer hung up
      Writable,  // the stream added under `key` takes bytes again (after ArmWritable)
      Alarm,     // the time set by SetAlarm came
      Woken,     // Wake was called
      Failed,    // the system refused to wait; the thread should not call Wait again at once
    };
    Kind kind = Kind::Woken;
    std::uint64_t key = 0;
  };

  // The watcher of this system, or empty with `error` set when the system refuses one.
  static std::unique_ptr<Watcher> Make(std::string& error);

  Watcher() = default;
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts watching `stream` under `key`, not armed yet. False with `error` set when the system
  // refuses; the stream is then not watched at all.
  virtual bool Add(Stream& stream, std::uint64_t key, std::string& error) = 0;
  // Asks for one Readable notice of `stream` (added under `key`) as soon as it has bytes or
  // hangs up, at once if it has them now. False with `error` set when the system refuses.
  virtual bool Arm(Stream& stream, std::uint64_t key, std::string& error) = 0;
  // Asks for one Writable notice of `stream` (added under `key`) as soon as it takes bytes
  // again, at once if it does now; independent of Arm. False with `error` set when the system
  // refuses. Remove takes it back as well.
  virtual bool ArmWritable(Stream& stream, std::uint64_t key, std::string& error) = 0;
  // Takes back an Arm that gave no notice yet. A notice that a thread took already may still
  // arrive, so the receiver checks that it still wants it. A stream added or disarmed gives at
  // most one notice (its peer hung up) until the next Arm, never a stream of them.
  virtual void Disarm(Stream& stream, std::uint64_t key) = 0;
  // Stops watching `stream`; no notice for it is given after this returns, except one a thread
  // had taken already.
  virtual void Remove(Stream& stream) = 0;

  // Blocks until a notice comes and gives it.
  virtual Event Wait() = 0;
  // One Alarm at or after `when`, replacing the earlier alarm; Forever cancels it.
  virtual void SetAlarm(TimePoint when) = 0;
  // One thread's Wait (now, or its next) gives Woken.
  virtual void Wake() = 0;
  // Takes a notice that is there now, as Wait would, without waiting: false when there is none.
  virtual bool Poll(Event& event) = 0;
};

}  // namespace vyr::proglibs::ipc2
