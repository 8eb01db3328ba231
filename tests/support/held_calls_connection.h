// HeldCallsConnection: a FakeConnection whose asynchronous calls wait until the test answers
// them, for code that keeps several calls in flight.
//
// SendAsync records the request (its bytes also in Sent(), as Send does) with its stream and
// holds its reply handler. The test answers the held calls in any order (Answer, with a reply
// or empty), or loses the connection (Disconnect: every held call gets the empty reply, and a
// call after it gets the empty reply at once on the calling thread, as the runtime does). With
// Refuse(true) SendAsync answers false, as at the runtime's bound of outstanding calls.
// Synchronous Send stays FakeConnection's.
//
//   auto connection = std::make_shared<HeldCallsConnection>();
//   ... code under test calls SendAsync three times ...
//   connection->Answer(1, true);   // the second call gets a 0-byte reply
//
// Threading: every operation may be called from any thread; a reply handler runs on the thread
// that answers, with no lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "fake_connection.h"

namespace vyr::testing {

class HeldCallsConnection : public FakeConnection {
 public:
  using ReplyHandler = vyr::proglibs::ipc2::ConnectionHandler::ReplyHandler;

  struct Call {
    Bytes request;
    std::uint64_t stream = 0;
    ReplyHandler onReply;  // empty once answered
  };

  explicit HeldCallsConnection(bool isServer = true, std::uint8_t moduleId = 3)
      : FakeConnection(isServer, moduleId) {}

  bool SendAsync(StreamPtr request, std::uint64_t stream, ReplyHandler onReply) override {
    std::unique_lock lock(heldMutex_);
    if (refuse_) return false;
    if (lost_) {
      lock.unlock();
      onReply(nullptr);
      return true;
    }
    calls_.push_back(Call{BytesOf(*request), stream, std::move(onReply)});
    changed_.notify_all();
    return true;
  }

  void Refuse(bool on) {
    std::lock_guard lock(heldMutex_);
    refuse_ = on;
  }

  // Answers call `index` (in the order sent): a 0-byte reply, or the empty one.
  void Answer(std::size_t index, bool withReply) {
    ReplyHandler handler;
    {
      std::lock_guard lock(heldMutex_);
      handler = std::move(calls_.at(index).onReply);
      calls_[index].onReply = nullptr;
    }
    if (handler)
      handler(withReply ? std::make_shared<vyr::proglibs::ipc2::ByteStream>(0) : nullptr);
  }

  // Answers every call not answered yet, in the order sent; the calls made meanwhile too.
  std::size_t AnswerAll(bool withReply) {
    std::size_t answered = 0;
    for (std::size_t i = 0;; ++i) {
      {
        std::lock_guard lock(heldMutex_);
        if (i >= calls_.size()) return answered;
        if (!calls_[i].onReply) continue;
      }
      Answer(i, withReply);
      ++answered;
    }
  }

  // Loses the connection: held calls get the empty reply, then the death notices run.
  void Disconnect() {
    {
      std::lock_guard lock(heldMutex_);
      lost_ = true;
    }
    AnswerAll(false);
    FakeConnection::Disconnect();
  }

  std::size_t CallCount() const {
    std::lock_guard lock(heldMutex_);
    return calls_.size();
  }
  // Calls not answered yet.
  std::size_t Held() const {
    std::lock_guard lock(heldMutex_);
    std::size_t held = 0;
    for (const auto& call : calls_) held += call.onReply ? 1 : 0;
    return held;
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard lock(heldMutex_);
    std::vector<Bytes> out;
    for (const auto& call : calls_) out.push_back(call.request);
    return out;
  }
  std::vector<std::uint64_t> Streams() const {
    std::lock_guard lock(heldMutex_);
    std::vector<std::uint64_t> out;
    for (const auto& call : calls_) out.push_back(call.stream);
    return out;
  }
  // Waits until `count` calls were made in all.
  template <class Duration>
  bool WaitForCalls(std::size_t count, Duration timeout) {
    std::unique_lock lock(heldMutex_);
    return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  }

 private:
  mutable std::mutex heldMutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;  // guarded by heldMutex_
  bool refuse_ = false;      // guarded by heldMutex_
  bool lost_ = false;        // guarded by heldMutex_
};

}  // namespace vyr::testing
