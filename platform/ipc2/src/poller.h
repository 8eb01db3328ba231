// Poller: watches the client connections that no thread is reading, so that a request the peer
// sends to an idle client (a callback) is noticed without a thread blocked per connection.
//
// A connection is armed once (one-shot) when it goes idle; when its socket becomes readable the
// poller's thread tells the connection, which hands reading to one of its workers. A thread that
// calls the peer reads its reply itself; the poller plays no part in that path.
//
// It also keeps a watch: a connection asks for one Tick within about a millisecond (Watch), so
// that work a thread would otherwise do on every call (arming an idle client, waking a follower
// to read while a request runs) happens only when a call took that long. While watches come,
// the poller's thread wakes every millisecond; it stops ticking after a quiet while.
//
// Lifetime: one poller per process, made on first use and never destroyed, since its thread may
// run until the process ends. It holds connections weakly: a connection that nobody holds any
// more is destroyed and leaves the poller from its destructor.
// Threading: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vyr::proglibs::ipc2 {

class Connection;

class Poller {
 public:
  static Poller& Instance();

  // Starts watching `fd` and arms it; gives the token for Arm and Unregister.
  std::uint64_t Register(int fd, std::weak_ptr<Connection> connection);
  // Arms `fd` again for one notice.
  void Arm(int fd, std::uint64_t token);
  // Stops the notice of an armed `fd` (a thread of its connection reads it now).
  void Disarm(int fd, std::uint64_t token);
  void Unregister(int fd, std::uint64_t token);
  // Calls connection->Tick() on the poller's thread within about a millisecond.
  void Watch(std::weak_ptr<Connection> connection);

 private:
  Poller();
  void Run();

  int epollFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: starts the ticking
  std::mutex mutex_;
  bool ticking_ = false;                                    // guarded by mutex_
  std::vector<std::weak_ptr<Connection>> watches_;          // guarded by mutex_
  std::uint64_t nextToken_ = 1;                                           // guarded by mutex_
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> watched_;  // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
