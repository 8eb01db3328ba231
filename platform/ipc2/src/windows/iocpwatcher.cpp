// The Watcher on an I/O completion port. An idle stream is watched by a zero-byte overlapped
// read, which completes when the peer's bytes arrive (or the pipe breaks) without taking any
// of them; its packet is the Readable notice. Wakes are packets posted by Wake. The alarm is
// the timeout of the threads' waits: a thread whose wait times out at the alarm's time claims
// it, so exactly one gets it; SetAlarm posts a packet that makes one waiting thread look at the
// new time. Nothing ticks while no alarm is set.
//
// Each Arm makes a ZeroRead that the watcher owns until its packet came, since the system
// writes into it until then; Disarm and Remove cancel it and mark it unwanted, and its packet
// is then dropped.
//
// Room to write: a pipe takes bytes unless a write of its stream is pending. ArmWritable posts
// the Writable packet at once when none is; else it registers a one-time wait on the pending
// write's event (the system's wait threads) whose callback posts it.
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "transport/watcher.h"
#include "windows/pipestream.h"
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr ULONG_PTR kWakeKey = ~ULONG_PTR{0};
constexpr ULONG_PTR kRecheckKey = ~ULONG_PTR{0} - 1;
// The OVERLAPPED of every Writable packet: never used for I/O, only its address counts.
OVERLAPPED writableMark{};

struct WritableWait {
  HANDLE port = nullptr;
  std::uint64_t key = 0;
  HANDLE wait = nullptr;  // from RegisterWaitForSingleObject
};

void CALLBACK PostWritable(void* context, BOOLEAN) {
  const auto* w = static_cast<const WritableWait*>(context);
  const HANDLE port = w->port;
  const auto key = static_cast<ULONG_PTR>(w->key);
  // `w` is not touched after this: the thread taking the packet may free it at once.
  PostQueuedCompletionStatus(port, 0, key, &writableMark);
}

struct ZeroRead {
  OVERLAPPED overlapped{};  // first: the packet gives its address
  std::uint64_t key = 0;
  bool wanted = true;       // guarded by the watcher's mutex_
};

// The pipe behind `stream`; null for a stream that is not one of this system's pipes, which
// cannot be watched.
PipeStream* PipeOf(Stream& stream) { return dynamic_cast<PipeStream*>(&stream); }

class IocpWatcher final : public Watcher {
 public:
  explicit IocpWatcher(HANDLE port) : port_(port) {}
  ~IocpWatcher() override { CloseHandle(port_); }

  bool Add(Stream& stream, std::uint64_t key, std::string& error) override {
    if (key >= kRecheckKey) {
      error = "a stream key collides with the watcher's own";
      return false;
    }
    PipeStream* pipe = PipeOf(stream);
    if (pipe == nullptr) {
      error = "the stream is not a pipe of this system";
      return false;
    }
    return pipe->AssociateWith(port_, key, error);
  }

  bool Arm(Stream& stream, std::uint64_t key, std::string& error) override {
    PipeStream* pipe = PipeOf(stream);
    if (pipe == nullptr) {
      error = "the stream is not a pipe of this system";
      return false;
    }
    auto* read = new ZeroRead;
    read->key = key;
    {
      std::lock_guard lock(mutex_);
      ZeroRead*& current = armed_[key];
      if (current != nullptr) current->wanted = false;  // armed twice: the newer one counts
      current = read;
    }
    switch (pipe->StartZeroRead(&read->overlapped, error)) {
      case PipeStream::ZeroRead::Started:
        return true;
      case PipeStream::ZeroRead::Ended:
        // The pipe is closed: no packet comes by itself, so one is posted; the reader then
        // finds the end of the stream.
        if (PostQueuedCompletionStatus(port_, 0, static_cast<ULONG_PTR>(key), &read->overlapped)) {
          return true;
        }
        error = "PostQueuedCompletionStatus: " + SystemErrorText(GetLastError());
        break;
      case PipeStream::ZeroRead::Failed:
        break;
    }
    Forget(key, read);
    delete read;  // no packet will come for it
    return false;
  }

  bool ArmWritable(Stream& stream, std::uint64_t key, std::string& error) override {
    PipeStream* pipe = PipeOf(stream);
    if (pipe == nullptr) {
      error = "the stream is not a pipe of this system";
      return false;
    }
    const HANDLE event = pipe->PendingWriteEvent();
    if (event == nullptr) {
      if (PostQueuedCompletionStatus(port_, 0, static_cast<ULONG_PTR>(key), &writableMark)) {
        return true;
      }
      error = "PostQueuedCompletionStatus: " + SystemErrorText(GetLastError());
      return false;
    }
    auto* w = new WritableWait{port_, key, nullptr};
    {
      std::lock_guard lock(mutex_);
      if (writable_.count(key) != 0) {
        delete w;
        return true;  // armed already
      }
      if (!RegisterWaitForSingleObject(&w->wait, event, PostWritable, w, INFINITE,
                                       WT_EXECUTEONLYONCE)) {
        error = "RegisterWaitForSingleObject: " + SystemErrorText(GetLastError());
        delete w;
        return false;
      }
      writable_[key] = w;
    }
    return true;
  }

  void Disarm(Stream& stream, std::uint64_t key) override {
    ZeroRead* read = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto it = armed_.find(key);
      if (it == armed_.end()) return;
      read = it->second;
      read->wanted = false;
      armed_.erase(it);
    }
    if (PipeStream* pipe = PipeOf(stream)) {
      pipe->CancelZeroRead(&read->overlapped);  // its packet comes and is dropped
    }
  }

  void Remove(Stream& stream) override {
    PipeStream* pipe = PipeOf(stream);
    if (pipe == nullptr) return;
    Disarm(stream, pipe->WatchKey());
    WritableWait* w = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto it = writable_.find(pipe->WatchKey());
      if (it == writable_.end()) return;
      w = it->second;
      writable_.erase(it);
    }
    UnregisterWaitEx(w->wait, INVALID_HANDLE_VALUE);  // its callback, if it runs, ends first
    delete w;
  }

  Event Wait() override {
    Event event;
    Take(true, event);
    return event;
  }

  bool Poll(Event& event) override { return Take(false, event); }

  // Waits for a notice (`block`), or takes one that is there now; false when none was.
  bool Take(bool block, Event& event) {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* overlapped = nullptr;
      const BOOL ok =
          GetQueuedCompletionStatus(port_, &bytes, &key, &overlapped, block ? AlarmTimeout() : 0);
      if (overlapped == nullptr) {
        if (ok && key == kWakeKey) {
          event = {Event::Kind::Woken, 0};
          return true;
        }
        if (ok && key == kRecheckKey) continue;
        if (!ok && GetLastError() == WAIT_TIMEOUT) {
          if (ClaimAlarm()) {
            event = {Event::Kind::Alarm, 0};
            return true;
          }
          if (block) continue;
          return false;
        }
        event = {Event::Kind::Failed, 0};
        return block;
      }
      if (overlapped == &writableMark) {
        WritableWait* w = nullptr;
        {
          std::lock_guard lock(mutex_);
          const auto it = writable_.find(key);
          if (it != writable_.end()) {
            w = it->second;
            writable_.erase(it);
          }
        }
        if (w != nullptr) {
          UnregisterWait(w->wait);  // it ran once; this frees it
          delete w;
        }
        event = {Event::Kind::Writable, static_cast<std::uint64_t>(key)};
        return true;
      }
      // A zero-byte read ended: completed, failed (the pipe broke) or cancelled.
      auto* read = reinterpret_cast<ZeroRead*>(overlapped);
      bool wanted = false;
      {
        std::lock_guard lock(mutex_);
        wanted = read->wanted;
        if (wanted) Forget(read->key, read);
      }
      const std::uint64_t streamKey = read->key;
      delete read;
      if (wanted) {
        event = {Event::Kind::Readable, streamKey};
        return true;
      }
    }
  }

  void SetAlarm(TimePoint when) override {
    {
      std::lock_guard lock(mutex_);
      alarm_ = when;
    }
    PostQueuedCompletionStatus(port_, 0, kRecheckKey, nullptr);
  }

  void Wake() override { PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }


 private:
  // With mutex_ held.
  void Forget(std::uint64_t key, ZeroRead* read) {
    const auto it = armed_.find(key);
    if (it != armed_.end() && it->second == read) armed_.erase(it);
  }

  DWORD AlarmTimeout() {
    std::lock_guard lock(mutex_);
    if (alarm_ == Forever) return INFINITE;
    const auto left = alarm_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, 24LL * 3600 * 1000));
  }

  // True for the one thread that finds the alarm due.
  bool ClaimAlarm() {
    std::lock_guard lock(mutex_);
    if (alarm_ == Forever || Clock::now() < alarm_) return false;
    alarm_ = Forever;
    return true;
  }

  const HANDLE port_;
  std::mutex mutex_;
  std::map<std::uint64_t, ZeroRead*> armed_;  // guarded by mutex_: the wanted read of each key
  std::map<std::uint64_t, WritableWait*> writable_;  // guarded by mutex_: waits for room
  TimePoint alarm_ = Forever;                 // guarded by mutex_
};

}  // namespace

std::unique_ptr<Watcher> Watcher::Make(std::string& error) {
  const HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (port == nullptr) {
    error = "CreateIoCompletionPort: " + SystemErrorText(GetLastError());
    return nullptr;
  }
  return std::make_unique<IocpWatcher>(port);
}

}  // namespace vyr::proglibs::ipc2
