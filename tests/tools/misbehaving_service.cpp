// A Zorvane service that answers getNextControllerError with a reply that ends early (its
// "true" and no entry), for the end-to-end tests of the tools: a client must survive it.
//
//   zorvane_misbehaving_service
//
// It says "ready" on standard output once it is published and withdraws on SIGTERM. Every
// other call is served by the standard stub over an implementation that has nothing queued.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "stop_request.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"

namespace zv = vyr::iface::zorvane;
namespace ipc2 = vyr::proglibs::ipc2;

namespace {

std::atomic<bool> stop{false};

class EmptyService final : public zv::IZorvane {
 public:
  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient>, const std::string&) override {}
  bool getNextControllerError(zv::LogMessage&) override { return false; }
  void signalServer() override {}

  static void Publish(std::shared_ptr<EmptyService> self,
                      std::shared_ptr<zv::InterfaceBrokers> brokers) {
    RegisterServerUsingBrokers(std::move(self), std::move(brokers));
  }
  static void Withdraw() { UnregisterServer(); }
};

// The root stub: getNextControllerError gets one byte, "true", where an entry should follow.
class CutShortStub final : public ipc2::IStub {
 public:
  explicit CutShortStub(std::shared_ptr<ipc2::IStub> inner) : inner_(std::move(inner)) {}

  int GetObjectId() const override { return inner_->GetObjectId(); }
  void* GetObject() const override { return inner_->GetObject(); }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(int count) override { return inner_->DecreaseReferenceCount(count); }
  bool IsValid() const override { return inner_->IsValid(); }

  std::shared_ptr<ipc2::ByteStream> Receive(
      std::shared_ptr<ipc2::ByteStream> request,
      std::shared_ptr<ipc2::ConnectionHandler> handler) override {
    const std::size_t start = request->ReadPosition();
    request->Read(1);  // the module id
    const std::int32_t method = ipc2::IntMarshaller::Decode(request, handler);
    if (method != zv::kMethodGetNextControllerError) {
      auto copy = std::make_shared<ipc2::ByteStream>(request->Size() - start);
      copy->Write(request->Bytes().data() + start, request->Size() - start);
      handler->Free(std::move(request));
      return inner_->Receive(copy, handler);
    }
    handler->Free(std::move(request));
    auto reply = handler->Allocate(1);
    const std::uint8_t yes = 1;
    reply->Write(&yes, 1);
    return reply;
  }

 private:
  std::shared_ptr<ipc2::IStub> inner_;
};

class CutShortBroker final : public zv::InterfaceBroker {
 public:
  std::shared_ptr<ipc2::IStub> makeZorvaneStub(void* key, int objectId,
                                               std::shared_ptr<ipc2::ConnectionHandler> handler,
                                               std::shared_ptr<zv::InterfaceBrokers> brokers,
                                               std::shared_ptr<zv::IZorvane> service) override {
    auto inner = InterfaceBroker::makeZorvaneStub(key, objectId, handler, brokers, service);
    if (objectId != 0) return inner;
    return std::make_shared<CutShortStub>(std::move(inner));
  }
};

}  // namespace

int main() {
  const vyr::testing::StopRequest stopRequest;  // before anything says ready
  auto brokers = zv::MakeInterfaceBrokers();
  brokers->zorvaneBroker = std::make_unique<CutShortBroker>();
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGINT, [](int) { stop = true; });
  EmptyService::Publish(std::make_shared<EmptyService>(), brokers);
  std::printf("ready\n");
  std::fflush(stdout);
  stopRequest.Wait(stop);
  EmptyService::Withdraw();
  return 0;
}
