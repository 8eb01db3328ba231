// PipeStream: the Stream of one end of a connected named pipe, opened for overlapped I/O.
//
// Reads and writes are overlapped, each with an event of its own whose low bit is set, so that
// they never post to the completion port of the Watcher (only its zero-byte reads do). A wait
// ends when the operation completes, at the deadline, or (a read) at WakeReader; the operation
// is then cancelled with CancelIoEx and its outcome collected, so that no byte read in that
// moment is lost.
//
// Shutdown cancels what is pending and closes the handle as soon as no read or write of ours
// is inside a call on it (at once when none is), so that the peer sees the end of the stream
// without a thread of ours ever using a handle value that the system may give out again. The
// Watcher of this system starts its zero-byte reads through the stream (StartZeroRead) for the
// same reason.
//
// Threading: as Stream: one reader and one writer at a time; WakeReader, Shutdown and the
// Watcher's operations from any thread. Ownership: the stream owns its handle.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

class PipeStream final : public Stream {
 public:
  // Takes over `pipe`. False from Valid() when the system gave no events.
  explicit PipeStream(HANDLE pipe);
  ~PipeStream() override;

  bool Valid() const { return readEvent_ && writeEvent_ && wakeEvent_; }

  IoResult ReadSome(std::uint8_t* into, std::size_t size, TimePoint deadline) override;
  IoResult WriteAll(std::span<const std::span<const std::uint8_t>> pieces,
                    TimePoint deadline) override;
  IoResult WriteSome(std::span<const std::span<const std::uint8_t>> pieces) override;
  void WakeReader() override;
  void Shutdown() override;
  std::intptr_t NativeHandle() const override;

  // For the Watcher. Associates the handle with `port` under `key`, which WatchKey gives.
  bool AssociateWith(HANDLE port, std::uint64_t key, std::string& error);
  std::uint64_t WatchKey() const { return watchKey_.load(); }
  // Starts a zero-byte read with `overlapped`: Started when it is pending or completed (its
  // packet will come); Ended when the pipe is closed or broken (no packet comes: the caller
  // posts one itself, so that the reader finds the end); Failed with `error` set otherwise.
  enum class ZeroRead { Started, Ended, Failed };
  ZeroRead StartZeroRead(OVERLAPPED* overlapped, std::string& error);
  // Cancels the zero-byte read of `overlapped`, if it still runs; its packet still comes.
  void CancelZeroRead(OVERLAPPED* overlapped);
  // The event that is set when the write WriteSome left pending ends; null when none is
  // pending (the stream takes bytes now). Called by the writer's side only.
  HANDLE PendingWriteEvent();

 private:
  // Begins one read or write of ours: false once shut down.
  bool Enter();
  // Ends it; the last one out after Shutdown closes the handle.
  void Leave();
  // Cancels the operation of ours that just started pending when Shutdown came before it.
  void CancelIfShut(OVERLAPPED* overlapped);
  // Collects the outcome of the write WriteSome left pending: Done when none is pending or it
  // ended well, TimedOut while it runs (with `wait` false), else how it ended.
  IoResult FinishPendingWrite(bool wait);

  HANDLE pipe_;
  HANDLE readEvent_ = nullptr;
  HANDLE writeEvent_ = nullptr;
  HANDLE wakeEvent_ = nullptr;  // auto-reset: set by WakeReader
  std::atomic<bool> woken_{false};
  std::atomic<std::uint64_t> watchKey_{0};
  OVERLAPPED readOverlapped_{};
  OVERLAPPED writeOverlapped_{};
  std::unique_ptr<std::uint8_t[]> gather_;  // the writer's: small pieces sent as one write
  std::size_t gatherSize_ = 0;
  // The writer's: the bytes of a write that WriteSome left pending (kMaxPendingWrite).
  std::unique_ptr<std::uint8_t[]> pending_;
  std::atomic<bool> writePending_{false};

  std::mutex mutex_;
  bool shut_ = false;    // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_: the handle is closed
  int inside_ = 0;       // guarded by mutex_: our reads and writes inside a call on the handle
};

}  // namespace vyr::proglibs::ipc2
