// One server calling 1,000 connected clients in turn (as a service delivers one log entry to
// every monitor client), against one round trip measured in the same run, and the server's
// resident memory with those connections open.
//
//   fanout_bench [clients]   (default 1000)
//
// Prints: the time for one entry to reach all clients divided by (clients x one round trip),
// and the server's VmRSS in MiB before and after the clients connected. Run on demand.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connector.h"
#include "vyr/proglibs/ipc2/istub.h"
#include "vyr/proglibs/ipc2/marshallers.h"
#include "vyr/proglibs/ipc2/settings.h"

using namespace vyr::proglibs::ipc2;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEntryBytes = 120;  // about a log entry with its optional parts

// Replies with nothing: the server's root stub and the clients' callbacks alike.
class NullStub final : public IStub {
 public:
  explicit NullStub(int id) : id_(id) {}
  int GetObjectId() const override { return id_; }
  void* GetObject() const override { return nullptr; }
  std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream>,
                                      std::shared_ptr<ConnectionHandler> h) override {
    return h->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int DecreaseReferenceCount(int) override { return 1; }
  bool IsValid() const override { return true; }

 private:
  int id_;
};

StubFactory NullFactory() {
  return [](void*, int id, std::shared_ptr<ConnectionHandler>) -> std::shared_ptr<IStub> {
    return std::make_shared<NullStub>(id);
  };
}

// Keeps the handlers of the accepted connections.
class FanoutServer final : public Connector {
 public:
  void ClientConnected(Ipc::DataConnection connection) override {
    std::lock_guard lock(mutex_);
    clients_.push_back(connection.handler);
  }
  std::vector<std::shared_ptr<ConnectionHandler>> Clients() {
    std::lock_guard lock(mutex_);
    return clients_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<ConnectionHandler>> clients_;
};

std::shared_ptr<ByteStream> Entry(const std::shared_ptr<ConnectionHandler>& h, int objectId) {
  auto request = h->Allocate(9 + kEntryBytes);
  IntMarshaller::Encode(request, objectId, h);
  ByteMarshaller::Encode(request, 1, h);
  IntMarshaller::Encode(request, 6, h);
  const std::uint8_t bytes[kEntryBytes] = {};
  request->Write(bytes, sizeof bytes);
  return request;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  char dir[] = "/tmp/vyr-ipc-fanout-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv(settings::kDirectory, dir, 1);
  RaiseFileLimit();

  int toServer[2];
  int fromServer[2];
  if (::pipe(toServer) != 0 || ::pipe(fromServer) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    auto connector = std::make_shared<FanoutServer>();
    connector->RegisterServerImpl("fanout", false, "Null", nullptr, NullFactory(), {"bench"});
    const double before = ResidentMiB();
    char c = 'R';
    if (::write(fromServer[1], &c, 1) != 1) ::_exit(1);
    if (::read(toServer[0], &c, 1) != 1) ::_exit(1);  // every client connected
    auto handlers = connector->Clients();
    // One round trip, then one entry to every client, each repeated.
    std::vector<double> single;
    std::vector<double> fanout;
    for (int r = 0; r < 200; ++r) {
      const auto start = Clock::now();
      handlers[0]->Send(Entry(handlers[0], 1), true);
      single.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    int failed = 0;
    for (int r = 0; r < 15; ++r) {
      const auto start = Clock::now();
      for (const auto& h : handlers) {
        if (!h->Send(Entry(h, 1), true)) ++failed;
      }
      fanout.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::printf("clients connected to the server: %zu (failed deliveries: %d)\n", handlers.size(),
                failed);
    std::printf("one entry to all clients / (clients x one round trip) = %.2f\n",
                Median(fanout) / (static_cast<double>(handlers.size()) * Median(single)));
    std::printf("server resident memory: %.1f MiB before the clients, %.1f MiB with them\n",
                before, ResidentMiB());
    std::fflush(stdout);
    c = 'D';
    if (::write(fromServer[1], &c, 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  if (::read(fromServer[0], &c, 1) != 1) return 1;
  auto connector = std::make_shared<Connector>();
  std::vector<std::shared_ptr<ConnectionHandler>> handlers;
  std::vector<std::shared_ptr<IStub>> callbacks;
  int key = 0;
  for (int i = 0; i < clients; ++i) {
    auto h = connector->ConnectImpl("fanout", "", {"bench"});
    if (!h->IsConnected()) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      break;
    }
    callbacks.push_back(h->GetOrCreateStub(&key, "Null", NullFactory()));  // object id 1
    handlers.push_back(h);
  }
  // The server learns of a connection after its Hello; a call on each makes sure all are in.
  for (auto& h : handlers) h->Send(Entry(h, 0), true);
  c = 'G';
  if (::write(toServer[1], &c, 1) != 1) return 1;
  if (::read(fromServer[0], &c, 1) != 1) return 1;
  ::waitpid(server, nullptr, 0);
  handlers.clear();
  callbacks.clear();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
