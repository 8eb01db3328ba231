// Publication: one published service, on every system: the system's listener
// (transport/listener.h), the thread that accepts, and what each accepted connection gets: the
// peer check (transport/identity.h), the root stub and the Hello (handshake.h).
//
// ServerConnections: the open connections of a connector's publications, held weakly, so that
// withdrawing the service can close them.
//
// Out of descriptors or memory: accepting reports once when it starts failing (saying what the
// system is short of) and once when it accepts again; between tries it waits 10 ms, doubling up
// to 1 s, and the clients wait in the system's queue.
// Lifetime: the accepting thread holds its publication; Stop ends it.
// Threading: every operation may be called from any thread. Admitting a connection and Stop
// are serialised by `mutex_`, so no root stub is made after Stop returned; once Stop returned,
// no client reaches the service (the listener was withdrawn).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/connector.h"

namespace vyr::proglibs::ipc2 {

class Connection;
class Listener;
class Stream;
struct Settings;

class ServerConnections {
 public:
  void Add(std::shared_ptr<Connection> connection);
  void CloseAll();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection>> connections_;  // guarded by mutex_
};

class Publication : public std::enable_shared_from_this<Publication> {
 public:
  struct Config {
    std::string serviceName;
    std::string interfaceName;
    void* objectKey = nullptr;
    StubFactory factory;
    std::vector<std::string> moduleNames;
    std::string checksum;
    std::weak_ptr<Connector> connector;  // its notices; empty when it is not shared-owned
  };

  // Publishes under the service name and starts accepting; empty with `error` set when it
  // cannot.
  static std::shared_ptr<Publication> Start(Config config,
                                            std::shared_ptr<ServerConnections> connections,
                                            std::string& error);
  ~Publication();

  void Stop();

 private:
  Publication(Config config, std::shared_ptr<ServerConnections> connections,
              std::unique_ptr<Listener> listener);
  void AcceptLoop();
  // The client that `stream` brings: checked, then made a connection and announced to the
  // connector; refused, or dropped once Stop was called.
  void Admit(std::unique_ptr<Stream> stream);

  const Config config_;
  const std::shared_ptr<ServerConnections> connections_;
  const std::unique_ptr<Listener> listener_;

  std::mutex mutex_;
  bool stopped_ = false;            // guarded by mutex_
  std::condition_variable stopCv_;  // the accepting thread's wait between failed tries
};

}  // namespace vyr::proglibs::ipc2
