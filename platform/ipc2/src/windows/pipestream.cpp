// The Stream of a named pipe: overlapped reads and writes, each waited for with a deadline.
#include "windows/pipestream.h"

#include <algorithm>
#include <cstring>

#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

// Pieces up to this size together are copied into one write: a frame's header and a small
// payload then reach the peer in one step.
constexpr std::size_t kGatherBytes = 64 * 1024;
// One ReadFile or WriteFile moves at most this much (its count is a DWORD).
constexpr std::size_t kMaxTransfer = 1u << 30;

// Milliseconds to wait until `deadline`, rounded up; INFINITE for Forever.
DWORD WaitTimeout(TimePoint deadline) {
  if (deadline == Forever) return INFINITE;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

// An event for an operation of ours: with the low bit of the handle set, its completion is
// not posted to the completion port the pipe is associated with.
HANDLE Quiet(HANDLE event) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<std::uintptr_t>(event) | 1);
}

bool IsEnd(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_NO_DATA || error == ERROR_INVALID_HANDLE;
}

}  // namespace

PipeStream::PipeStream(HANDLE pipe)
    : pipe_(pipe),
      readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      wakeEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

PipeStream::~PipeStream() {
  if (!closed_) CancelIoEx(pipe_, &writeOverlapped_);
  // The system writes into the OVERLAPPED and reads `pending_` until the write ended.
  if (writePending_.load()) WaitForSingleObject(writeEvent_, 5000);
  if (!closed_) CloseHandle(pipe_);
  for (HANDLE event : {readEvent_, writeEvent_, wakeEvent_}) {
    if (event != nullptr) CloseHandle(event);
  }
}

bool PipeStream::Enter() {
  std::lock_guard lock(mutex_);
  if (shut_) return false;
  ++inside_;
  return true;
}

void PipeStream::Leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0 && shut_ && !closed_) {
    CloseHandle(pipe_);
    closed_ = true;
  }
}

void PipeStream::CancelIfShut(OVERLAPPED* overlapped) {
  // A Shutdown between Enter and the start of the operation cancelled nothing yet.
  std::lock_guard lock(mutex_);
  if (shut_) CancelIoEx(pipe_, overlapped);
}

IoResult PipeStream::ReadSome(std::uint8_t* into, std::size_t size, TimePoint deadline) {
  for (;;) {
    if (woken_.exchange(false)) return {IoStatus::Woken, 0, {}};
    if (!Enter()) return {IoStatus::Closed, 0, {}};
    readOverlapped_ = OVERLAPPED{};
    readOverlapped_.hEvent = Quiet(readEvent_);
    ResetEvent(readEvent_);
    DWORD n = 0;
    BOOL ok = ReadFile(pipe_, into, static_cast<DWORD>(std::min(size, kMaxTransfer)), &n,
                       &readOverlapped_);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
      CancelIfShut(&readOverlapped_);
      const HANDLE waits[2] = {readEvent_, wakeEvent_};
      const DWORD waited = WaitForMultipleObjects(2, waits, FALSE, WaitTimeout(deadline));
      if (waited != WAIT_OBJECT_0) CancelIoEx(pipe_, &readOverlapped_);
      // Whatever ended the wait, the read's own outcome counts: bytes it read are kept.
      ok = GetOverlappedResult(pipe_, &readOverlapped_, &n, TRUE);
      error = ok ? 0 : GetLastError();
    }
    Leave();
    if (ok && n > 0) return {IoStatus::Done, n, {}};
    if (!ok && error == ERROR_MORE_DATA) return {IoStatus::Done, n, {}};
    {
      std::lock_guard lock(mutex_);
      if (shut_) return {IoStatus::Closed, 0, {}};
    }
    if (!ok && IsEnd(error)) return {IoStatus::Closed, 0, {}};
    if (!ok && error != ERROR_OPERATION_ABORTED) {
      return {IoStatus::Failed, 0, "ReadFile: " + SystemErrorText(error)};
    }
    // Cancelled (a wake or the deadline), or a read of no bytes: the loop tells which. A wake
    // whose flag was taken already ends nothing: the read starts again.
    if (deadline != Forever && Clock::now() >= deadline && !woken_.load()) {
      return {IoStatus::TimedOut, 0, {}};
    }
  }
}

IoResult PipeStream::FinishPendingWrite(bool wait) {
  if (!writePending_.load()) return {IoStatus::Done, 0, {}};
  if (!wait && WaitForSingleObject(writeEvent_, 0) != WAIT_OBJECT_0) {
    return {IoStatus::TimedOut, 0, {}};
  }
  DWORD n = 0;
  BOOL ok = FALSE;
  DWORD error = 0;
  if (Enter()) {
    ok = GetOverlappedResult(pipe_, &writeOverlapped_, &n, TRUE);
    error = ok ? 0 : GetLastError();
    Leave();
  } else {
    WaitForSingleObject(writeEvent_, 5000);  // shut down: cancelled, and ends soon
    error = ERROR_OPERATION_ABORTED;
  }
  writePending_.store(false);
  if (ok) return {IoStatus::Done, 0, {}};
  {
    std::lock_guard lock(mutex_);
    if (shut_) return {IoStatus::Closed, 0, {}};
  }
  if (IsEnd(error) || error == ERROR_OPERATION_ABORTED) return {IoStatus::Closed, 0, {}};
  return {IoStatus::Failed, 0, "WriteFile: " + SystemErrorText(error)};
}

HANDLE PipeStream::PendingWriteEvent() {
  return writePending_.load() && WaitForSingleObject(writeEvent_, 0) != WAIT_OBJECT_0
             ? writeEvent_
             : nullptr;
}

IoResult PipeStream::WriteSome(std::span<const std::span<const std::uint8_t>> pieces) {
  IoResult before = FinishPendingWrite(false);
  if (before.status == IoStatus::TimedOut) return {IoStatus::Done, 0, {}};  // still running
  if (before.status != IoStatus::Done) return before;
  // The pieces' first kMaxPendingWrite bytes are copied: the write may outlast the call.
  if (!pending_) pending_ = std::make_unique<std::uint8_t[]>(kMaxPendingWrite);
  std::size_t total = 0;
  for (const auto& piece : pieces) {
    const std::size_t n = std::min(piece.size(), kMaxPendingWrite - total);
    if (n > 0) std::memcpy(pending_.get() + total, piece.data(), n);
    total += n;
    if (total == kMaxPendingWrite) break;
  }
  if (total == 0) return {IoStatus::Done, 0, {}};
  if (!Enter()) return {IoStatus::Closed, 0, {}};
  writeOverlapped_ = OVERLAPPED{};
  writeOverlapped_.hEvent = Quiet(writeEvent_);
  ResetEvent(writeEvent_);
  DWORD n = 0;
  const BOOL ok =
      WriteFile(pipe_, pending_.get(), static_cast<DWORD>(total), &n, &writeOverlapped_);
  const DWORD error = ok ? 0 : GetLastError();
  if (!ok && error == ERROR_IO_PENDING) {
    writePending_.store(true);
    CancelIfShut(&writeOverlapped_);
    Leave();
    return {IoStatus::Done, total, {}};  // the stream holds them until the write ends
  }
  Leave();
  if (ok) return {IoStatus::Done, n, {}};
  {
    std::lock_guard lock(mutex_);
    if (shut_) return {IoStatus::Closed, 0, {}};
  }
  if (IsEnd(error)) return {IoStatus::Closed, 0, {}};
  return {IoStatus::Failed, 0, "WriteFile: " + SystemErrorText(error)};
}

IoResult PipeStream::WriteAll(std::span<const std::span<const std::uint8_t>> pieces,
                              TimePoint deadline) {
  // A write that WriteSome left pending goes first.
  const IoResult before = FinishPendingWrite(true);
  if (before.status != IoStatus::Done) return before;
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  // Small pieces go out as one write; large ones one after the other, as they are.
  std::span<const std::uint8_t> gathered;
  std::span<const std::span<const std::uint8_t>> toWrite = pieces;
  if (pieces.size() > 1 && total <= kGatherBytes) {
    if (gatherSize_ < total) {
      gather_ = std::make_unique<std::uint8_t[]>(kGatherBytes);
      gatherSize_ = kGatherBytes;
    }
    std::size_t at = 0;
    for (const auto& piece : pieces) {
      if (!piece.empty()) std::memcpy(gather_.get() + at, piece.data(), piece.size());
      at += piece.size();
    }
    gathered = std::span<const std::uint8_t>(gather_.get(), total);
    toWrite = std::span<const std::span<const std::uint8_t>>(&gathered, 1);
  }

  std::size_t written = 0;
  for (const auto& piece : toWrite) {
    std::size_t done = 0;
    while (done < piece.size()) {
      if (!Enter()) return {IoStatus::Closed, written, {}};
      writeOverlapped_ = OVERLAPPED{};
      writeOverlapped_.hEvent = Quiet(writeEvent_);
      ResetEvent(writeEvent_);
      DWORD n = 0;
      const DWORD count = static_cast<DWORD>(std::min(piece.size() - done, kMaxTransfer));
      BOOL ok = WriteFile(pipe_, piece.data() + done, count, &n, &writeOverlapped_);
      DWORD error = ok ? 0 : GetLastError();
      bool timedOut = false;
      if (!ok && error == ERROR_IO_PENDING) {
        CancelIfShut(&writeOverlapped_);
        const DWORD waited = WaitForSingleObject(writeEvent_, WaitTimeout(deadline));
        if (waited != WAIT_OBJECT_0) {
          CancelIoEx(pipe_, &writeOverlapped_);
          timedOut = true;
        }
        ok = GetOverlappedResult(pipe_, &writeOverlapped_, &n, TRUE);
        error = ok ? 0 : GetLastError();
      }
      Leave();
      done += n;
      written += n;
      if (ok) continue;
      {
        std::lock_guard lock(mutex_);
        if (shut_) return {IoStatus::Closed, written, {}};
      }
      if (IsEnd(error)) return {IoStatus::Closed, written, {}};
      if (error == ERROR_OPERATION_ABORTED && timedOut) return {IoStatus::TimedOut, written, {}};
      return {IoStatus::Failed, written, "WriteFile: " + SystemErrorText(error)};
    }
  }
  return {IoStatus::Done, written, {}};
}

void PipeStream::WakeReader() {
  woken_.store(true);
  SetEvent(wakeEvent_);
}

void PipeStream::Shutdown() {
  std::lock_guard lock(mutex_);
  if (shut_) return;
  shut_ = true;
  if (inside_ == 0) {
    CloseHandle(pipe_);  // also ends a zero-byte read of the Watcher
    closed_ = true;
  } else {
    CancelIoEx(pipe_, nullptr);  // the last of ours to leave closes it
  }
}

std::intptr_t PipeStream::NativeHandle() const {
  return reinterpret_cast<std::intptr_t>(pipe_);
}

bool PipeStream::AssociateWith(HANDLE port, std::uint64_t key, std::string& error) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    error = "the pipe is closed";
    return false;
  }
  if (CreateIoCompletionPort(pipe_, port, static_cast<ULONG_PTR>(key), 0) == nullptr) {
    error = "CreateIoCompletionPort: " + SystemErrorText(GetLastError());
    return false;
  }
  watchKey_.store(key);
  return true;
}

PipeStream::ZeroRead PipeStream::StartZeroRead(OVERLAPPED* overlapped, std::string& error) {
  std::lock_guard lock(mutex_);
  if (closed_) return ZeroRead::Ended;
  static std::uint8_t none;
  if (ReadFile(pipe_, &none, 0, nullptr, overlapped)) return ZeroRead::Started;
  const DWORD e = GetLastError();
  if (e == ERROR_IO_PENDING || e == ERROR_MORE_DATA) return ZeroRead::Started;
  if (IsEnd(e) || e == ERROR_OPERATION_ABORTED) return ZeroRead::Ended;
  error = "ReadFile: " + SystemErrorText(e);
  return ZeroRead::Failed;
}

void PipeStream::CancelZeroRead(OVERLAPPED* overlapped) {
  std::lock_guard lock(mutex_);
  if (!closed_) CancelIoEx(pipe_, overlapped);
}

}  // namespace vyr::proglibs::ipc2
