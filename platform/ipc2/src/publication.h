// Publication: one published service: its listening socket, the thread that accepts, and what
// each accepted connection gets (peer check, root stub, Hello).
//
// ServerConnections: the open connections of a connector's publications, held weakly, so that
// withdrawing the service can close them.
//
// Lifetime: the accepting thread holds its publication; Stop ends it. A stale socket file (no
// live server) is replaced when publishing; a live server's, or a path that is not a socket, is
// not. Stop removes the socket file only when it is still ours. On Windows the service is a
// named pipe (windows/identity.h), which exists only while a server holds an instance of it:
// there is nothing stale to replace, and a second server of the name is refused.
// Threading: every operation may be called from any thread. Accepting a connection and Stop
// are serialised by `mutex_`, so no root stub is made after Stop returned.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/connector.h"

namespace vyr::proglibs::ipc2 {

class Connection;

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

  // Listens under the service name and starts accepting; empty with `error` set when it cannot.
  static std::shared_ptr<Publication> Start(Config config,
                                            std::shared_ptr<ServerConnections> connections,
                                            std::string& error);
  ~Publication();

  void Stop();

 private:
#if defined(_WIN32)
  // A named pipe: `instance` is the first pipe instance, made with FILE_FLAG_FIRST_PIPE_INSTANCE;
  // Stop sets `stopEvent` (both HANDLEs, owned).
  Publication(Config config, std::shared_ptr<ServerConnections> connections, void* instance,
              void* stopEvent, std::wstring pipeName, std::string pipeText, std::string security);
  void AcceptLoop();
  void Accept(void* pipe);

  const Config config_;
  const std::shared_ptr<ServerConnections> connections_;
  void* instance_;  // the accepting thread's: the instance that waits for the next client
  void* const stopEvent_;
  const std::wstring pipeName_;
  const std::string pipeText_;
  const std::string security_;  // SDDL of every instance
#else
  Publication(Config config, std::shared_ptr<ServerConnections> connections, int fd,
              std::string path);
  void AcceptLoop();
  void Accept(int fd);

  const Config config_;
  const std::shared_ptr<ServerConnections> connections_;
  const int fd_;
  const std::string path_;
  dev_t device_ = 0;  // the socket file we made, to remove only that one
  ino_t inode_ = 0;
#endif

  std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
