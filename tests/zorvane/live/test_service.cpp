// A Zorvane service for the end-to-end tests, run as a process of its own.
//
//   zorvane_test_service [--version TEXT]
//
// It says "ready" on standard output once it is published and withdraws on SIGTERM (on
// Windows: on the stop request, the named event Local\vyr-stop-<pid>). What it
// does on each call is made for the tests:
//   registerMonitorClient(client, text)  keeps the client; with the text "deliver-now" it first
//                                        delivers one entry to it inside the call, with "block"
//                                        it never returns (a call in progress to kill)
//   getNextControllerError               gives the queued errors, a full entry then a bare one,
//                                        then false
//   signalServer                         delivers one entry to every kept client, forgets them
//                                        and prints "delivered N lost M", M being the clients
//                                        whose connection was gone
// With --version it answers the version query with TEXT instead of its own.
#include <atomic>
#include <chrono>
#include <csignal>
#if !defined(_WIN32)
#include <signal.h>
#endif
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stop_request.h"
#include "test_entries.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace zv = vyr::iface::zorvane;
namespace ipc2 = vyr::proglibs::ipc2;

namespace {

std::atomic<bool> stop{false};

class TestService final : public zv::IZorvane {
 public:
  TestService() {
    errors_.push_back(vyr::testing::FullEntry());
    errors_.push_back(vyr::testing::BareEntry());
  }

  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string& text) override {
    if (text == "block") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (text == "deliver-now" && client) client->deliverLogMessage(vyr::testing::FullEntry());
    std::lock_guard lock(mutex_);
    clients_.push_back(std::move(client));
  }

  bool getNextControllerError(zv::LogMessage& message) override {
    std::lock_guard lock(mutex_);
    if (errors_.empty()) return false;
    message = errors_.front();
    errors_.pop_front();
    return true;
  }

  void signalServer() override {
    std::vector<std::shared_ptr<zv::IMonitorClient>> clients;
    {
      std::lock_guard lock(mutex_);
      clients.swap(clients_);
    }
    int delivered = 0, lost = 0;
    for (const auto& client : clients) {
      if (!client) continue;
      client->deliverLogMessage(vyr::testing::SignalEntry());
      const auto proxy = std::dynamic_pointer_cast<zv::MonitorClientProxy>(client);
      if (proxy && !proxy->GetConnectionHandler()->IsConnected()) {
        ++lost;
      } else {
        ++delivered;
      }
    }
    // The clients are released here, outside the lock: each proxy sends its release request.
    clients.clear();
    std::printf("delivered %d lost %d\n", delivered, lost);
    std::fflush(stdout);
  }

  static void Publish(std::shared_ptr<TestService> self,
                      std::shared_ptr<zv::InterfaceBrokers> brokers) {
    if (brokers) {
      RegisterServerUsingBrokers(std::move(self), std::move(brokers));
    } else {
      RegisterServer(std::move(self));
    }
  }
  static void Withdraw() { UnregisterServer(); }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<zv::IMonitorClient>> clients_;  // guarded by mutex_
  std::deque<zv::LogMessage> errors_;                         // guarded by mutex_
};

// A root stub that answers the version query with another version and hands every other
// request to the standard stub.
class OtherVersionStub final : public ipc2::IStub {
 public:
  OtherVersionStub(std::shared_ptr<ipc2::IStub> inner, std::shared_ptr<zv::IZorvane> service,
                   std::shared_ptr<zv::InterfaceBrokers> brokers, std::string version)
      : inner_(std::move(inner)),
        service_(std::move(service)),
        brokers_(std::move(brokers)),
        version_(std::move(version)) {}

  int GetObjectId() const override { return inner_->GetObjectId(); }
  void* GetObject() const override { return inner_->GetObject(); }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int DecreaseReferenceCount(int count) override { return inner_->DecreaseReferenceCount(count); }
  bool IsValid() const override { return inner_->IsValid(); }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> handler) override {
    const std::size_t start = request->ReadPosition();
    request->Read(1);
    const std::int32_t method = ipc2::IntMarshaller::Decode(request, handler);
    if (method != 0) {
      // Hand the standard stub the request as it came.
      auto copy = std::make_shared<ipc2::ByteStream>(request->Size() - start);
      copy->Write(request->Bytes().data() + start, request->Size() - start);
      return inner_->Receive(copy, handler);
    }
    auto reply = handler->Allocate(zv::ZorvaneMarshaller::SizeOf(service_) +
                                   ipc2::StringMarshaller::SizeOf(version_));
    handler->Free(request);
    zv::ZorvaneMarshaller::Encode(reply, service_, handler, brokers_);
    ipc2::StringMarshaller::Encode(reply, version_, handler);
    return reply;
  }

 private:
  std::shared_ptr<ipc2::IStub> inner_;
  std::shared_ptr<zv::IZorvane> service_;
  std::shared_ptr<zv::InterfaceBrokers> brokers_;
  std::string version_;
};

class OtherVersionBroker final : public zv::InterfaceBroker {
 public:
  explicit OtherVersionBroker(std::string version) : version_(std::move(version)) {}

  std::shared_ptr<ipc2::IStub> makeZorvaneStub(void* key, int objectId,
                                               std::shared_ptr<ipc2::ConnectionHandler> handler,
                                               std::shared_ptr<zv::InterfaceBrokers> brokers,
                                               std::shared_ptr<zv::IZorvane> service) override {
    auto inner = InterfaceBroker::makeZorvaneStub(key, objectId, handler, brokers, service);
    if (objectId != 0) return inner;
    return std::make_shared<OtherVersionStub>(std::move(inner), std::move(service),
                                              std::move(brokers), version_);
  }

 private:
  std::string version_;
};

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  const vyr::testing::StopRequest stopRequest;  // before anything says ready
#endif
  std::shared_ptr<zv::InterfaceBrokers> brokers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 && i + 1 < argc) {
      brokers = zv::MakeInterfaceBrokers();
      brokers->zorvaneBroker = std::make_unique<OtherVersionBroker>(argv[++i]);
    }
  }
#if defined(_WIN32)
  std::signal(SIGTERM, [](int) { stop = true; });
  std::signal(SIGINT, [](int) { stop = true; });
#else
  // SIGTERM and SIGINT are blocked before any runtime thread starts (the threads inherit the
  // mask) and taken with sigwait below: the stop request is taken by this thread, whatever the
  // runtime's threads are blocked in, with no handler and no polling loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
#endif

  TestService::Publish(std::make_shared<TestService>(), brokers);
  std::printf("ready\n");
  std::fflush(stdout);
#if defined(_WIN32)
  stopRequest.Wait(stop);
#else
  int taken = 0;
  while (sigwait(&stopSignals, &taken) != 0) {
  }
#endif
  TestService::Withdraw();
  std::printf("withdrawn\n");
  std::fflush(stdout);
  return 0;
}
