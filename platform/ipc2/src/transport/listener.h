// Listener: a service name published on this system, and the clients that connect to it. The
// core's publication (publication.h) runs the thread that accepts and decides what a client
// gets; the listener only says who came. One implementation per system (Unix-domain sockets:
// posix/listener.cpp; named pipes: windows/listener.cpp).
//
// Publishing is atomic and exclusive on every system: of two services started together under
// one name exactly one publishes, the other is told that a live server publishes it, and a
// client never reaches a name that does not accept yet. Once Withdraw returned, no client
// reaches the service through the name, and the name can be published again.
//
// Threading: Accept is called by one thread at a time (the publication's accepting thread);
// Withdraw may be called from any thread, also while Accept waits, and more than once.
// Ownership: the publication owns its listener; the destructor releases what Withdraw left.
#pragma once

#include <memory>
#include <string>

#include "settings.h"
#include "transport/stream.h"

namespace vyr::proglibs::ipc2 {

class Listener {
 public:
  // Publishes `serviceName` (a plain name; anything else is refused) for the users that
  // `settings` admit; empty with `error` set, in a few words, when it cannot.
  static std::unique_ptr<Listener> Publish(const std::string& serviceName,
                                           const Settings& settings, std::string& error);

  Listener() = default;
  virtual ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // What Accept came to. Each outcome asks for its own decision of the caller.
  struct Accepted {
    enum class Status {
      Connected,  // `stream` is a new client's; nothing of it was read yet
      Short,      // the system is short of descriptors or memory now (`error` says which);
                  // the clients wait in the system's queue: try again a little later
      Dropped,    // a client came but its stream could not be set up (`error`); accept on
      Withdrawn,  // Withdraw was called: no more clients
      Failed,     // the system refuses to accept any more (`error`)
    };
    Status status = Status::Withdrawn;
    std::unique_ptr<Stream> stream;
    std::string error;
  };

  // Waits until a client connects, or Withdraw is called.
  virtual Accepted Accept() = 0;

  // Ends the publication: the name is gone when it returns (on a system that needs the
  // accepting thread for that, it waits for it a bounded time, except on that thread), and
  // Accept gives Withdrawn from now on.
  virtual void Withdraw() = 0;

  // Where the service is published, for reports (a socket path, a pipe name).
  virtual const std::string& Where() const = 0;
};

}  // namespace vyr::proglibs::ipc2
