// Tiny stubs and proxies of the runtime's tests, in a protocol of their own (after the object
// id: a module byte, a method id, the arguments), and helpers to build requests.
//
//   method 1  Echo: replies with the argument bytes
//   method 2  Sleep: int32 milliseconds, then an empty reply
//   method 3  CallBack: int32 object id of the caller's object, bytes: echoes them through it
//   method 4  Throw: raises
//   method 5  NoReply: gives no reply
//   method 6  Pid: replies with the serving process id
//   method 7  Hang: writes "H\n" to standard output, then never replies
//   method 8  GateWait: waits (at most 10 s) until GateOpen; replies 1 if opened, else 0
//   method 9  GateOpen
//   method 10 CallBackAndDrop: as CallBack, and drops the proxy inside the call
//   method 11 Nest: int32 depth, int32 object id at the caller: calls it back with depth-1
//   method 12 Keep: int32 object id at the caller: keeps a proxy for it (a registered callback)
//   method 15 StreamBack: int32 object id at the caller, int32 n: sends Record 0..n-1 to it on
//             one stream without waiting, the first half from this thread (inside the call),
//             the second from another thread, then replies
//   method 100 Release: int32 count, as a proxy's release request
//
// Threading: any thread; the gate and the kept proxies are process-wide and locked.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::testing::ipc {

using namespace vyr::proglibs::ipc2;
using Bytes = std::vector<std::uint8_t>;

enum Method : std::int32_t {
  kEcho = 1, kSleep = 2, kCallBack = 3, kThrow = 4, kNoReply = 5, kPid = 6, kHang = 7,
  kGateWait = 8, kGateOpen = 9, kCallBackAndDrop = 10, kNest = 11, kKeep = 12,
  kProxyAndDrop = 13, kRecord = 14, kStreamBack = 15, kRelease = 100,
};

inline Bytes Int(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Of(const std::shared_ptr<ByteStream>& s) {
  return s ? Bytes(s->Bytes().begin(), s->Bytes().end()) : Bytes{};
}

inline std::shared_ptr<ByteStream> StreamOf(const Bytes& bytes) {
  auto s = std::make_shared<ByteStream>(bytes.size());
  s->Write(bytes.data(), bytes.size());
  return s;
}

// A request to `objectId`, module 1, `method`, with `args`.
inline std::shared_ptr<ByteStream> Request(std::int32_t objectId, std::int32_t method,
                                           const Bytes& args = {}) {
  return StreamOf(Cat(Cat(Cat(Int(objectId), Bytes{1}), Int(method)), args));
}

inline std::int32_t IntAt(const Bytes& b, std::size_t at = 0) {
  return static_cast<std::int32_t>(std::uint32_t{b.at(at)} | std::uint32_t{b.at(at + 1)} << 8 |
                                   std::uint32_t{b.at(at + 2)} << 16 |
                                   std::uint32_t{b.at(at + 3)} << 24);
}

inline std::atomic<int>& LiveStubs() {
  static std::atomic<int> count{0};
  return count;
}
// Requests of method GateWait being served now, and the most at once.
inline std::atomic<int>& GateWaiters() {
  static std::atomic<int> count{0};
  return count;
}
inline std::atomic<int>& MostGateWaiters() {
  static std::atomic<int> count{0};
  return count;
}
inline std::atomic<int>& LiveProxies() {
  static std::atomic<int> count{0};
  return count;
}

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  static Gate& Instance() {
    static Gate gate;
    return gate;
  }
};

class TestProxy final : public IProxy {
 public:
  TestProxy(int id, std::shared_ptr<ConnectionHandler> handler)
      : id_(id), handler_(std::move(handler)) {
    ++LiveProxies();
  }
  ~TestProxy() override {
    // The release request, a synchronous call, as the binding's proxies send it.
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      count = count_;
    }
    try {
      handler_->Send(Request(id_, kRelease, Int(count)), true);
    } catch (...) {
    }
    handler_->RemoveProxy(id_);
    --LiveProxies();
  }
  int GetObjectId() const override { return id_; }
  void IncreaseReferenceCount() override {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::shared_ptr<ConnectionHandler> Handler() const { return handler_; }
  std::shared_ptr<ByteStream> Call(std::int32_t method, const Bytes& args = {}) {
    return handler_->Send(Request(id_, method, args), true);
  }

  static ProxyFactory Factory() {
    return [](int id, std::shared_ptr<ConnectionHandler> h) -> std::shared_ptr<IProxy> {
      return std::make_shared<TestProxy>(id, std::move(h));
    };
  }

 private:
  const int id_;
  const std::shared_ptr<ConnectionHandler> handler_;
  std::mutex mutex_;
  int count_ = 1;
};

// What Record saw: the numbers in the order served, and how many were served at once.
struct Recorded {
  std::mutex mutex;
  std::vector<std::int32_t> order;
  int active = 0;
  int most = 0;
  static Recorded& Instance() {
    static Recorded recorded;
    return recorded;
  }
};

// Proxies kept by Keep, with their handlers (the service's registered callbacks).
struct Kept {
  std::mutex mutex;
  std::vector<std::shared_ptr<TestProxy>> proxies;
  static Kept& Instance() {
    static Kept kept;
    return kept;
  }
};

class TestStub final : public IStub, public std::enable_shared_from_this<TestStub> {
 public:
  TestStub(void* key, int id, std::shared_ptr<ConnectionHandler> handler)
      : key_(key), id_(id), handler_(std::move(handler)) {
    ++LiveStubs();
  }
  ~TestStub() override { --LiveStubs(); }

  int GetObjectId() const override { return id_; }
  void* GetObject() const override { return key_; }
  void IncreaseReferenceCount() override { ++count_; }
  int DecreaseReferenceCount(int count) override { return count_ -= count; }
  bool IsValid() const override { return true; }
  int Count() const { return count_; }

  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                      std::shared_ptr<ConnectionHandler> handler) override {
    request->Read(1);
    const std::int32_t method = wire::GetInt32(*request);
    const auto rest = [&] {
      const std::size_t n = request->Remaining();
      const std::uint8_t* at = request->Read(n);
      return Bytes(at, at + n);
    };
    switch (method) {
      case kEcho:
        return StreamOf(rest());
      case kSleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(wire::GetInt32(*request)));
        return StreamOf({});
      case kCallBack:
      case kCallBackAndDrop: {
        const std::int32_t target = wire::GetInt32(*request);
        auto proxy = std::dynamic_pointer_cast<TestProxy>(
            handler->GetOrCreateProxy(target, TestProxy::Factory()));
        if (!proxy) return nullptr;
        auto reply = proxy->Call(kEcho, rest());
        if (method == kCallBackAndDrop) proxy.reset();  // released here, on this thread
        return reply ? StreamOf(Of(reply)) : nullptr;
      }
      case kThrow:
        throw std::runtime_error("the test stub fails on purpose");
      case kNoReply:
        return nullptr;
      case kPid:
        return StreamOf(Int(static_cast<std::int32_t>(::getpid())));
      case kHang:
        if (::write(1, "H\n", 2) != 2) return nullptr;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      case kGateWait: {
        const int now = ++GateWaiters();
        int most = MostGateWaiters();
        while (now > most && !MostGateWaiters().compare_exchange_weak(most, now)) {
        }
        Gate& gate = Gate::Instance();
        bool opened = false;
        {
          std::unique_lock lock(gate.mutex);
          opened = gate.cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate.open; });
        }
        // Counted out only once the gate is no longer touched, so that a test that waits for
        // no waiter to be left may end and destroy the gate.
        --GateWaiters();
        return StreamOf({static_cast<std::uint8_t>(opened ? 1 : 0)});
      }
      case kGateOpen: {
        Gate& gate = Gate::Instance();
        std::lock_guard lock(gate.mutex);
        gate.open = true;
        gate.cv.notify_all();
        return StreamOf({});
      }
      case kNest: {
        const std::int32_t depth = wire::GetInt32(*request);
        const std::int32_t target = wire::GetInt32(*request);
        if (depth <= 0) return StreamOf(Text("done"));
        auto proxy = std::dynamic_pointer_cast<TestProxy>(
            handler->GetOrCreateProxy(target, TestProxy::Factory()));
        // Our own reference goes with it, counted as the binding's marshallers count it.
        const int self = handler->GetOrCreateStub(key_, "Test", Factory())->GetObjectId();
        auto reply = proxy->Call(kNest, Cat(Int(depth - 1), Int(self)));
        return reply ? StreamOf(Of(reply)) : nullptr;
      }
      case kKeep: {
        auto proxy = std::dynamic_pointer_cast<TestProxy>(
            handler->GetOrCreateProxy(wire::GetInt32(*request), TestProxy::Factory()));
        std::lock_guard lock(Kept::Instance().mutex);
        Kept::Instance().proxies.push_back(proxy);
        return StreamOf({});
      }
      case kProxyAndDrop: {
        // Makes the proxy of the caller's object and drops it unused, as a stub does whose
        // arguments fail to decode after an object reference: only its release is sent.
        auto proxy = handler->GetOrCreateProxy(wire::GetInt32(*request), TestProxy::Factory());
        proxy.reset();
        return StreamOf({});
      }
      case kStreamBack: {
        const std::int32_t target = wire::GetInt32(*request);
        const std::int32_t n = wire::GetInt32(*request);
        const auto send = [&handler, target](std::int32_t from, std::int32_t to) {
          for (std::int32_t i = from; i < to; ++i) {
            // At the bound of outstanding calls: again once completions ran.
            while (!handler->SendAsync(Request(target, kRecord, Int(i)), 7, nullptr)) {
              std::this_thread::yield();
            }
          }
        };
        send(0, n / 2);
        std::thread other(send, n / 2, n);
        other.join();
        return StreamOf({});
      }
      case kRecord: {
        const std::int32_t n = wire::GetInt32(*request);
        Recorded& r = Recorded::Instance();
        {
          std::lock_guard lock(r.mutex);
          r.most = std::max(r.most, ++r.active);
          r.order.push_back(n);
        }
        std::this_thread::yield();  // gives another request of the stream a chance to overlap
        std::lock_guard lock(r.mutex);
        --r.active;
        return StreamOf(Int(n));
      }
      case kRelease: {
        const std::int32_t count = wire::GetInt32(*request);
        handler_->DecreaseStubReferenceCount(shared_from_this(), count, "Test");
        return StreamOf({});
      }
      default:
        return nullptr;
    }
  }

  static StubFactory Factory() {
    return [](void* key, int id, std::shared_ptr<ConnectionHandler> h) -> std::shared_ptr<IStub> {
      return std::make_shared<TestStub>(key, id, std::move(h));
    };
  }

 private:
  void* const key_;
  const int id_;
  const std::shared_ptr<ConnectionHandler> handler_;
  int count_ = 1;  // changed by the runtime under its table lock
};

}  // namespace vyr::testing::ipc
