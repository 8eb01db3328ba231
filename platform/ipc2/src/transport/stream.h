// Stream: the bytes of one connection, in and out, as the system carries them. The core reads
// and writes a connection only through this interface; each system has one implementation
// (Unix-domain sockets: posix/socketstream.cpp).
//
// Every wait takes a deadline (TimePoint): Forever waits without bound, a time in the past (for
// example Now()) does not wait at all. Signals never end a wait early: an interrupted system
// call is retried with the time that is left.
//
// Threading: at most one thread reads and at most one thread writes at a time (the core
// serialises them); WakeReader and Shutdown may be called from any thread at any time, also
// while another thread reads or writes.
// Ownership: the core owns its stream through a std::unique_ptr; the destructor closes the
// system's handle. Shutdown does not close it, so that a thread still inside a call on the
// stream never sees its handle reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vyr::proglibs::ipc2 {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint Forever = TimePoint::max();

// The most a stream holds of its own in a write that the system completes later.
inline constexpr std::size_t kMaxPendingWrite = 64 * 1024;
// The most pieces one write takes: a header and a payload each for a burst of frames.
inline constexpr std::size_t kMaxWritePieces = 64;

// What a read or a write came to. Each outcome asks for its own decision of the caller.
enum class IoStatus {
  Done,      // a read gave at least one byte; a write wrote every byte
  TimedOut,  // the deadline came first (a read: no byte read; a write: see WriteAll)
  Woken,     // a read only: WakeReader was called; no byte read
  Closed,    // the peer closed its end, or Shutdown was called
  Failed,    // any other error of the system; `error` says which
};

struct IoResult {
  IoStatus status = IoStatus::Done;
  std::size_t bytes = 0;  // bytes read (Done), or written before the outcome
  std::string error;      // for Failed
};

class Stream {
 public:
  Stream() = default;
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Reads at least one and at most `size` bytes into `into`, waiting for them until
  // `deadline`. Gives Done with the count; TimedOut when no byte came in time (at once when
  // nothing is there and the deadline passed); Woken when WakeReader was called since the last
  // read that gave Woken (a wake is never lost, and is used up by the read it ends); Closed at
  // the peer's end of the stream, after Shutdown, or when the peer reset it.
  virtual IoResult ReadSome(std::uint8_t* into, std::size_t size, TimePoint deadline) = 0;

  // Writes all bytes of `pieces` (at most kMaxWritePieces), in order, before `deadline`,
  // allocating nothing. Gives Done when all are written. TimedOut, Closed or Failed may leave
  // part of the bytes written (`bytes` says how many): the stream is then unusable for framed
  // messages, and the caller shuts it down.
  virtual IoResult WriteAll(std::span<const std::span<const std::uint8_t>> pieces,
                            TimePoint deadline) = 0;

  // Writes, in order, what the system takes now of `pieces` (at most kMaxWritePieces), without
  // waiting and allocating nothing: Done with the count (0 when there is no room now; the Watcher's
  // ArmWritable tells when there is), Closed or Failed as WriteAll. A stream whose system
  // completes writes later (Windows) counts the bytes it took into a write still pending as
  // written, at most kMaxPendingWrite of them, and takes no more until that write ended.
  virtual IoResult WriteSome(std::span<const std::span<const std::uint8_t>> pieces) = 0;

  // Ends the read that waits with a deadline now, or else the next read, with Woken. A read
  // without deadline (Forever) that blocks already may not see it (a blocking system call has
  // no way to be woken): only bytes, the peer's end or Shutdown end that one for sure.
  virtual void WakeReader() = 0;

  // Ends both directions for good: reads and writes that block now, and all later ones, give
  // Closed, and the peer sees the end of the stream. May be called more than once.
  virtual void Shutdown() = 0;

  // The system's handle, for the Watcher of the same system only.
  virtual std::intptr_t NativeHandle() const = 0;
};

}  // namespace vyr::proglibs::ipc2
