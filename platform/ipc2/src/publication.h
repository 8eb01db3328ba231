// Publication: one published service: its listening socket, the thread that accepts, and what
// each accepted connection gets (peer check, root stub, Hello).
//
// ServerConnections: the open connections of a connector's publications, held weakly, so that
// withdrawing the service can close them.
//
// Publishing is atomic and exclusive: a lock file beside the socket (".NAME.lock", flock) is
// held for as long as the service is published; the socket is bound under a name of its own
// (".NAME.new"), given its mode, made to listen, and only then renamed over NAME. So of two
// services started together exactly one publishes, the other is told that a live server
// publishes it, and it never removes the winner's socket. A stale socket (its server died, and
// with it its lock) is replaced; a path that is not a socket is not. Stop removes the socket
// file when it is still the one we made, then the lock file, and ends the lock.
// The socket's mode is 0600, or 0666 when the service admits other users (the peer check then
// decides alone; see peercheck.h), and its directory is prepared as runtimedir.h says.
// Lifetime: the accepting thread holds its publication; Stop ends it.
// Out of descriptors: accepting reports once when it starts failing and once when it accepts
// again; between tries it waits 10 ms, doubling up to 1 s, and the clients wait in the queue.
// On Windows the service is a named pipe (windows/identity.h), which exists only while a server
// holds an instance of it: there is no file, nothing stale to replace, and a second server of
// the name is refused by FILE_FLAG_FIRST_PIPE_INSTANCE. Only the accepting thread uses the
// instance that waits for a client, so Stop wakes it and waits (at most kStopWait) until it has
// closed that instance: once Stop returns, no client reaches the service and the name can be
// published again. Stop called on the accepting thread itself (a notice of a new client that
// withdraws the service) does not wait.
// Threading: every operation may be called from any thread. Accepting a connection and Stop
// are serialised by `mutex_`, so no root stub is made after Stop returned.
#pragma once

#if !defined(_WIN32)
#include <sys/types.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/connector.h"

namespace vyr::proglibs::ipc2 {

class Connection;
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

  // Listens under the service name and starts accepting; empty with `error` set when it cannot.
  static std::shared_ptr<Publication> Start(Config config,
                                            std::shared_ptr<ServerConnections> connections,
                                            std::string& error);
  ~Publication();

  void Stop();

 private:
  // Both systems: the connection `stream` brings from `peer`, already admitted by the peer
  // check, made and announced to the connector; dropped once Stop was called.
  void Admit(std::unique_ptr<Stream> stream, const PeerCredentials& peer,
             const Settings& settings);

  const Config config_;
  const std::shared_ptr<ServerConnections> connections_;

#if defined(_WIN32)
  // A named pipe: `instance` is the first pipe instance, made with FILE_FLAG_FIRST_PIPE_INSTANCE;
  // Stop sets `stopEvent` (both HANDLEs, owned).
  Publication(Config config, std::shared_ptr<ServerConnections> connections, void* instance,
              void* stopEvent, std::wstring pipeName, std::string pipeText, std::string security);
  void AcceptLoop();
  void Accept(void* pipe);

  void* instance_;  // the accepting thread's: the instance that waits for the next client
  void* const stopEvent_;
  const std::wstring pipeName_;
  const std::string pipeText_;
  const std::string security_;  // SDDL of every instance
  std::thread::id acceptingThread_;    // guarded by mutex_
  bool listening_ = true;              // guarded by mutex_: the accepting thread holds an instance
  std::condition_variable listenEnded_;  // notified when listening_ becomes false
#else
  Publication(Config config, std::shared_ptr<ServerConnections> connections, int fd,
              std::string path, int lockFd, std::string lockPath);
  void AcceptLoop();
  void Accept(int fd);

  const int fd_;
  const std::string path_;
  const std::string lockPath_;
  dev_t device_ = 0;  // the socket file we made, to remove only that one
  ino_t inode_ = 0;
#endif

  std::mutex mutex_;
  bool stopped_ = false;  // guarded by mutex_
#if !defined(_WIN32)
  int lockFd_;            // guarded by mutex_; the name's lock until Stop, then -1
#endif
  std::condition_variable stopCv_;  // the accepting thread's wait between failed tries
};

}  // namespace vyr::proglibs::ipc2
