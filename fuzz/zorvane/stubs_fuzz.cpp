// Sequences of requests into both stubs over the fake connection pair: the service's root
// ZorvaneStub at the server end and a client's MonitorClientStub at the client end, each request
// handed, as the runtime would, to the stub that its object id names. The service calls the
// client back through its proxy, so callbacks travel the pair as well.
//
// Properties: a reply exactly when the stub serves the method, of the size it was allocated; a
// served request is given back exactly once, an unsupported one never and with one report; only
// DecodeError leaves Receive.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "fake_connection.h"
#include "inputs.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/referencemarshallers.h"
#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "zorvaneprotocol.h"
#include "zorvanestub.h"

namespace {

namespace ipc2 = vyr::proglibs::ipc2;
namespace zv = vyr::iface::zorvane;
using vyr::testing::FakeConnection;

// Counts the "Unsupported method" reports; keeps every report off standard error.
class CountingSink : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    if (record.format == "Unsupported method") ++unsupported;
  }
  int unsupported = 0;
};

CountingSink& Sink() {
  static CountingSink sink;
  static vyr::diagnostics::ScopedSink use(sink);
  return sink;
}

// A client that keeps the last entry it was given, for the service to hand back.
class Client : public zv::IMonitorClient {
 public:
  void deliverLogMessage(const zv::LogMessage& message) override { last = message; }
  zv::LogMessage last;
};

// A service that calls its last registered client back, with the text it was given and with
// what the client last received, and answers the error query with it.
class Service : public zv::IZorvane {
 public:
  explicit Service(std::shared_ptr<Client> local) : local_(std::move(local)) {}

  void registerMonitorClient(std::shared_ptr<zv::IMonitorClient> client,
                             const std::string& text) override {
    client_ = std::move(client);
    if (!client_) return;
    zv::LogMessage message = local_->last;
    message.setErrorMessage(text);
    client_->deliverLogMessage(message);
  }
  bool getNextControllerError(zv::LogMessage& message) override {
    message = local_->last;
    return (++queries_ % 2) == 1;
  }
  void signalServer() override {
    if (client_) client_->deliverLogMessage(local_->last);
  }
  void Drop() { client_.reset(); }

 private:
  const std::shared_ptr<Client> local_;
  std::shared_ptr<zv::IMonitorClient> client_;
  int queries_ = 0;
};

std::size_t TimesFreed(const FakeConnection& connection, std::size_t from,
                       const std::shared_ptr<ipc2::ByteStream>& stream) {
  const auto freed = connection.Freed();
  std::size_t times = 0;
  for (std::size_t i = from; i < freed.size(); ++i) times += freed[i] == stream;
  return times;
}

std::int32_t Le32(const std::uint8_t* at) {
  return static_cast<std::int32_t>(std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 |
                                   std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24);
}

// One request into the stub that `connection`'s table has under its object id.
void Deliver(FakeConnection& connection, const std::uint8_t* bytes, std::size_t size) {
  if (size < 4) return;  // not even an object id: the runtime hands nothing to a stub
  const auto stub = connection.GetStub(Le32(bytes));
  if (!stub) return;
  const bool isZorvane = std::dynamic_pointer_cast<zv::ZorvaneStub>(stub) != nullptr;
  FUZZ_CHECK(isZorvane || std::dynamic_pointer_cast<zv::MonitorClientStub>(stub));

  // Served: the methods of the stub's interface, in a request long enough to name one.
  bool served = false;
  if (size >= 9) {
    const std::int32_t method = Le32(bytes + 5);
    served = isZorvane ? method >= zv::kMethodVersionQuery && method <= zv::kMethodSignalServer
                       : method == zv::kMethodReleaseMonitorClient ||
                             method == zv::kMethodDeliverLogMessage;
  }

  auto request = vyr::testing::StreamOf(vyr::testing::Bytes(bytes, bytes + size));
  request->Read(4);
  const std::size_t freedBefore = connection.Freed().size();
  const int unsupportedBefore = Sink().unsupported;
  std::shared_ptr<ipc2::ByteStream> reply;
  bool decodeError = false;
  try {
    reply = stub->Receive(request, connection.shared_from_this());
  } catch (const ipc2::DecodeError&) {
    decodeError = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Receive raised: %s\n", e.what());
    FUZZ_CHECK(!"only DecodeError may leave Receive");
  }
  const std::size_t freed = TimesFreed(connection, freedBefore, request);
  const int reports = Sink().unsupported - unsupportedBefore;

  if (decodeError) {
    // The peer's request ended early; it was not served, and at most given back once.
    FUZZ_CHECK(reply == nullptr && freed <= 1 && reports == 0);
  } else if (served) {
    FUZZ_CHECK(reply != nullptr);
    FUZZ_CHECK(reply->Size() == reply->Capacity());
    FUZZ_CHECK(freed == 1);
    FUZZ_CHECK(reports == 0);
  } else {
    FUZZ_CHECK(size >= 9);  // a shorter one cannot name a method: it ends early
    FUZZ_CHECK(reply == nullptr);
    FUZZ_CHECK(freed == 0);
    FUZZ_CHECK(reports == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Sink();
  const auto brokers = zv::MakeInterfaceBrokers();
  auto [client, server] = FakeConnection::MakePair(3);

  auto local = std::make_shared<Client>();
  auto service = std::make_shared<Service>(local);
  server->RegisterRoot(
      static_cast<zv::IZorvane*>(service.get()), zv::kZorvaneInterfaceName,
      [&](void* key, int id, std::shared_ptr<ipc2::ConnectionHandler> handler) {
        return brokers->zorvaneBroker->makeZorvaneStub(key, id, std::move(handler), brokers,
                                                       service);
      });
  // The client's callback, registered at its end as writing a reference to it does (id 1).
  auto reference = std::make_shared<ipc2::ByteStream>(4);
  zv::MonitorClientMarshaller::Encode(reference, local, client, brokers);

  std::size_t at = 0;
  while (size - at >= 3) {
    const bool toClient = (data[at] & 1) != 0;
    std::size_t length = data[at + 1] | std::size_t{data[at + 2]} << 8;
    at += 3;
    if (length > size - at) length = size - at;
    Deliver(toClient ? *client : *server, data + at, length);
    at += length;
  }

  // Break the cycle of the service's client proxy, which holds the server end.
  service->Drop();
  server->Disconnect();
  client->Disconnect();
  return 0;
}
