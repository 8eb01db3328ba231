// Publishing a service: accepting on the system's listener, the peer check, the connection.
#include "publication.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "connection.h"
#include "handshake.h"
#include "pool.h"
#include "report.h"
#include "settings.h"
#include "transport/identity.h"
#include "transport/listener.h"

namespace vyr::proglibs::ipc2 {

namespace {

constexpr const char* kAcceptFunction = "vyr::proglibs::ipc2::Connector::RegisterServerImpl";

}  // namespace

void ServerConnections::Add(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(std::move(connection));
}

void ServerConnections::CloseAll() {
  std::vector<std::weak_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(connections_);
  }
  for (const auto& weak : all) {
    if (std::shared_ptr<Connection> connection = weak.lock()) connection->Close();
  }
}

std::shared_ptr<Publication> Publication::Start(Config config,
                                                std::shared_ptr<ServerConnections> connections,
                                                std::string& error) {
  // A service that could not watch its connections would publish and then close every
  // client: it is not published while the system gives no watcher (tried again next time).
  std::string why;
  if (Pool::Instance().GetWatcher(why) == nullptr) {
    error = "the runtime cannot watch connections: " + why;
    return nullptr;
  }
  std::unique_ptr<Listener> listener =
      Listener::Publish(config.serviceName, Settings::Read(), error);
  if (!listener) return nullptr;
  std::shared_ptr<Publication> publication(
      new Publication(std::move(config), std::move(connections), std::move(listener)));
  try {
    std::thread([publication] { publication->AcceptLoop(); }).detach();
  } catch (const std::exception& e) {
    error = std::string("cannot start the accepting thread: ") + e.what();
    publication->Stop();
    return nullptr;
  }
  return publication;
}

Publication::Publication(Config config, std::shared_ptr<ServerConnections> connections,
                         std::unique_ptr<Listener> listener)
    : config_(std::move(config)),
      connections_(std::move(connections)),
      listener_(std::move(listener)) {}

Publication::~Publication() = default;

void Publication::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopCv_.notify_all();
  }
  // Outside the lock: a listener may wait for the accepting thread, which may be admitting a
  // client under the lock (and drops it, seeing stopped_).
  listener_->Withdraw();
}

void Publication::AcceptLoop() {
  // Short of descriptors (or memory), accept fails at once for as long as it lasts. Then: one
  // report when it begins and one when it ends, and between tries a wait that doubles from
  // kMinBackoff to kMaxBackoff (or ends at Stop), so that the loop neither spins nor floods.
  constexpr std::chrono::milliseconds kMinBackoff{10};
  constexpr std::chrono::milliseconds kMaxBackoff{1000};
  std::chrono::milliseconds backoff{0};
  std::uint64_t failures = 0;
  TimePoint failingSince;
  for (;;) {
    Listener::Accepted accepted = listener_->Accept();
    switch (accepted.status) {
      case Listener::Accepted::Status::Connected:
        if (failures > 0) {
          const auto lasted =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - failingSince);
          VYR_IPC_REPORT(kAcceptFunction,
                         "Service \"%s\" accepts connections again, after %llu failed tries in "
                         "%lld ms",
                         config_.serviceName.c_str(), static_cast<unsigned long long>(failures),
                         static_cast<long long>(lasted.count()));
          failures = 0;
          backoff = std::chrono::milliseconds{0};
        }
        try {
          Admit(std::move(accepted.stream));
        } catch (const std::exception& e) {
          // Out of memory, above all: this connection is dropped, the service accepts on.
          VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" dropped a connection it could not set "
                         "up: %s", config_.serviceName.c_str(), e.what());
        }
        break;
      case Listener::Accepted::Status::Dropped:
        VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" dropped a connection it could not set "
                       "up: %s", config_.serviceName.c_str(), accepted.error.c_str());
        break;
      case Listener::Accepted::Status::Short: {
        std::unique_lock lock(mutex_);
        if (stopped_) return;
        if (failures++ == 0) {
          failingSince = Clock::now();
          VYR_IPC_REPORT(kAcceptFunction,
                         "Service \"%s\" cannot accept connections now: %s; they wait in its "
                         "queue until it can",
                         config_.serviceName.c_str(), accepted.error.c_str());
        }
        backoff = std::clamp(backoff * 2, kMinBackoff, kMaxBackoff);
        if (stopCv_.wait_for(lock, backoff, [this] { return stopped_; })) return;
        break;
      }
      case Listener::Accepted::Status::Withdrawn:
        return;
      case Listener::Accepted::Status::Failed: {
        std::unique_lock lock(mutex_);
        if (stopped_) return;
        lock.unlock();
        VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" stops accepting: %s",
                       config_.serviceName.c_str(), accepted.error.c_str());
        return;
      }
    }
  }
}

void Publication::Admit(std::unique_ptr<Stream> stream) {
  const Settings settings = Settings::Read();
  const PeerIdentity client = IdentifyClient(*stream);
  const std::string refused = WhyNotAdmitted(client, settings);
  if (!refused.empty()) {
    // Closed before anything of the peer is read.
    VYR_IPC_REPORT(kAcceptFunction, "Service \"%s\" refused a connection from pid %lld, user %s: %s",
                   config_.serviceName.c_str(), static_cast<long long>(client.credentials.pid),
                   client.credentials.user.empty() ? "(unknown)" : client.credentials.user.c_str(),
                   refused.c_str());
    SendRefusal(*stream);  // and closes it
    return;
  }
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // no root stub is made after Stop; the stream closes
    connection = AdmitConnection(config_, *connections_, std::move(stream), client.credentials,
                                 settings);
    if (!connection) return;
  }
  if (std::shared_ptr<Connector> connector = config_.connector.lock()) {
    connector->ClientConnected(Ipc::DataConnection{connection, client.credentials});
  }
}

}  // namespace vyr::proglibs::ipc2
