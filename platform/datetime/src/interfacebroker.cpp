// The date-time library's broker, its aggregate part, and the proxy and stub of IDummy.
//
// IDummy has no operations, so its proxy and stub carry no calls: the proxy only knows the id it
// stands for and leaves its connection's table when it dies; the stub serves the IDummy it was
// made with and answers every request as unsupported. They exist so that a connection that
// meets a date-time reference still finds a well-formed object.
#include <atomic>
#include <memory>
#include <utility>

#include "vyr/diagnostics/diagnostics.h"
#include "vyr/iface/datetime/idummy.h"
#include "vyr/iface/datetime/interfacebrokers.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace vyr::iface::datetime {

namespace ipc2 = vyr::proglibs::ipc2;

namespace {

// Stands for the peer's IDummy with `objectId`. The connection's table holds it weakly; it
// keeps its handler alive so that it can leave that table from its destructor.
// Threading: the runtime may raise the count on any thread; the count is atomic.
class DummyProxy final : public ipc2::IProxy, public IDummy {
 public:
  DummyProxy(int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler)
      : objectId_(objectId), handler_(std::move(handler)) {}

  ~DummyProxy() override {
    // IDummy has no release method: there is nothing to send, only the table entry to drop.
    if (handler_) handler_->RemoveProxy(objectId_);
  }

  int GetObjectId() const override { return objectId_; }
  void IncreaseReferenceCount() override { count_.fetch_add(1, std::memory_order_relaxed); }

 private:
  const int objectId_;
  const std::shared_ptr<ipc2::ConnectionHandler> handler_;
  std::atomic<int> count_{1};
};

// Serves one IDummy under `objectId`. It holds a shared reference to the object it serves.
// Threading: the runtime calls it on its own threads, possibly several at once; the count is
// atomic and everything else is fixed at construction.
class DummyStub final : public ipc2::IStub {
 public:
  DummyStub(void* objectKey, int objectId, std::shared_ptr<IDummy> implementation)
      : objectKey_(objectKey), objectId_(objectId), implementation_(std::move(implementation)) {}

  int GetObjectId() const override { return objectId_; }
  void* GetObject() const override { return objectKey_; }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler)
      override {
    // IDummy has no methods, so no request can be served. The request goes back to the
    // connection, and the empty reply tells the runtime that it was not served.
    qor_handle report = qor_sds_fatal(1, 11504, "Unsupported method");
    qor_sds_log(__FILE__, __LINE__, "vyr::iface::datetime::DummyStub::Receive", "DATETIME",
                report);
    if (handler) handler->Free(std::move(request));
    return nullptr;
  }

  void IncreaseReferenceCount() override { count_.fetch_add(1, std::memory_order_relaxed); }

  int DecreaseReferenceCount(int count) override {
    // The same wrapping subtraction as the atomic's, done in unsigned arithmetic: a plain int
    // subtraction overflows for extreme counts.
    const int before = count_.fetch_sub(count, std::memory_order_acq_rel);
    const int left =
        static_cast<int>(static_cast<unsigned>(before) - static_cast<unsigned>(count));
    if (left < 0) {
      qor_handle report = qor_sds_fatal(1, 11504, "Negative reference count");
      qor_sds_log(__FILE__, __LINE__, "vyr::iface::datetime::DummyStub::DecreaseReferenceCount",
                  "DATETIME", report);
    }
    return left;
  }

  bool IsValid() const override { return implementation_ != nullptr; }

  const std::shared_ptr<IDummy>& implementation() const { return implementation_; }

 private:
  void* const objectKey_;
  const int objectId_;
  const std::shared_ptr<IDummy> implementation_;
  std::atomic<int> count_{1};
};

}  // namespace

IDummy::~IDummy() = default;

InterfaceBroker::InterfaceBroker() = default;
InterfaceBroker::~InterfaceBroker() = default;

std::shared_ptr<ipc2::IProxy> InterfaceBroker::makeDummyProxy(
    int objectId, std::shared_ptr<ipc2::ConnectionHandler> handler,
    std::shared_ptr<InterfaceBrokers>) {
  return std::make_shared<DummyProxy>(objectId, std::move(handler));
}

std::shared_ptr<ipc2::IStub> InterfaceBroker::makeDummyStub(
    void* objectKey, int objectId, std::shared_ptr<ipc2::ConnectionHandler>,
    std::shared_ptr<InterfaceBrokers>, std::shared_ptr<IDummy> implementation) {
  return std::make_shared<DummyStub>(objectKey, objectId, std::move(implementation));
}

std::shared_ptr<IDummy> InterfaceBroker::getDummyInstance(std::shared_ptr<ipc2::IStub> stub) {
  const auto dummyStub = std::dynamic_pointer_cast<DummyStub>(stub);
  return dummyStub ? dummyStub->implementation() : nullptr;
}

InterfaceBrokers::InterfaceBrokers() = default;
InterfaceBrokers::~InterfaceBrokers() = default;

}  // namespace vyr::iface::datetime
