// ConnectionHandler: one end of one connection between two processes.
//
// It gives out the messages of the connection (Allocate) and takes them back (Free), carries a
// request to the peer and waits for its reply (Send), and keeps the connection's tables: the
// stubs that serve local objects to the peer, by object id and by (object key, interface
// name), and the proxies that stand for the peer's objects, by object id. The proxy table
// holds its proxies weakly: it never keeps a proxy alive.
//
// This class is abstract: the runtime's live connections implement it, and so do the fake
// connections of tests.
//
// Threading: every operation may be called from any thread, also from several at once.
// Ownership: handlers are held by shared reference; proxies and stubs keep theirs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;
class IProxy;
class IStub;

// Makes the stub of a local object: (object key, new object id, handler).
using StubFactory =
    std::function<std::shared_ptr<IStub>(void*, int, std::shared_ptr<ConnectionHandler>)>;
// Makes the proxy of a peer's object: (object id, handler).
using ProxyFactory =
    std::function<std::shared_ptr<IProxy>(int, std::shared_ptr<ConnectionHandler>)>;

// Who the peer process is, as the operating system tells it for the connection. `user` is the
// peer's user on every system: its uid in decimal on POSIX systems, its SID text (S-1-5-...) on
// Windows, where uid and gid stay -1; empty when unknown.
struct PeerCredentials {
  std::int64_t pid = -1;
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  std::string user;
};

class VYR_IPC2_API ConnectionHandler {
 public:
  ConnectionHandler();
  virtual ~ConnectionHandler();
  ConnectionHandler(const ConnectionHandler&) = delete;
  ConnectionHandler& operator=(const ConnectionHandler&) = delete;

  // A message with room for `size` bytes. Raises EncodeError for a negative size.
  virtual std::shared_ptr<ByteStream> Allocate(int size) = 0;

  // Carries `request` to the peer. With `waitForReply` it blocks until the reply came and gives
  // it; it gives an empty reference when the connection is lost, or was already, or the peer
  // could not serve the request, or the call timeout passed.
  //
  // A proxy's release (the request its destructor sends, to the object of a proxy that is
  // being destroyed) never waits for good: on a connection that is lost or closing it returns
  // an empty reply at once, without sending; on an open one it waits for its reply at most the
  // release timeout (VYR_IPC_RELEASE_TIMEOUT_MS), so that dropping a proxy, withdrawing a
  // service or leaving a program does not hang on a peer that stopped.
  virtual std::shared_ptr<ByteStream> Send(std::shared_ptr<ByteStream> request,
                                           bool waitForReply) = 0;

  // Takes back a reply once it was read (an empty reference too) and a request once its stub
  // has read it.
  virtual void Free(std::shared_ptr<ByteStream> stream) = 0;

  // The one-byte id of a module name on this connection; 0 is the version query's.
  virtual std::uint8_t GetModuleId(const std::string& moduleName) = 0;

  // True at the end that published the service.
  virtual bool IsServer() const = 0;

  // The stub registered under `objectId`, or an empty reference.
  virtual std::shared_ptr<IStub> GetStub(int objectId) = 0;

  // The stub of the object with this key and interface name. When there is none, `factory` is
  // called once with the key, a new object id and this handler, and its stub is kept. When
  // there is one, its count is raised. Never empty.
  virtual std::shared_ptr<IStub> GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                                                 StubFactory factory) = 0;

  // The live proxy for `objectId`, its count raised; or, when there is none, the one that
  // `factory` makes with the id and this handler, kept weakly.
  virtual std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, ProxyFactory factory) = 0;

  // Forgets the proxy of `objectId` if the one in the table is gone; a live one stays.
  virtual void RemoveProxy(int objectId) = 0;

  // Lowers the stub's count by `count` through IStub::DecreaseReferenceCount and removes the
  // stub when the count left is zero or below.
  virtual void DecreaseStubReferenceCount(std::shared_ptr<IStub> stub, int count,
                                          const std::string& interfaceName) = 0;

  // False once the connection is lost; it never comes back.
  virtual bool IsConnected() const = 0;

  // The peer process.
  virtual PeerCredentials GetPeerCredentials() const = 0;

  // Runs `callback` once when the connection is lost, on the thread that saw the loss: usually
  // one of the runtime's, but the caller's own when its Send or a withdrawal of the service
  // ended the connection. At once, on the calling thread, when it is lost already. A callback
  // must therefore not wait for a lock that a caller of Send may hold.
  virtual void OnDisconnected(std::function<void()> callback) = 0;

  // The reply of an asynchronous call, handed over once: the reply, or an empty reference when
  // the connection was lost or is closing, the peer could not serve the request, or the call
  // timeout passed. The receiver gives a non-empty reply back with Free, as after Send.
  using ReplyHandler = std::function<void(std::shared_ptr<ByteStream> reply)>;

  // Sends `request` without waiting for its reply. `stream` 0: no order; any other value names
  // an ordered stream of this connection: the peer serves the requests of one stream one at a
  // time, in the order they were sent (with an old peer that does not know streams, the runtime
  // sends the next request of a stream only once the previous one's reply came, so order still
  // holds). Returns false, without sending and without ever calling `onReply`, when the bound of
  // outstanding asynchronous calls (per connection, and in total) is reached: the caller tries
  // again later, for example when one of its completions ran. Otherwise returns true and
  // `onReply` runs exactly once, on a runtime thread (on the calling thread, before SendAsync
  // returns, when the connection is lost or closing already). The request is the runtime's once
  // passed.
  //
  // This default, for connections that have no queue of their own (the fake connections of
  // tests), sends with Send and runs `onReply` on the calling thread before it returns.
  virtual bool SendAsync(std::shared_ptr<ByteStream> request, std::uint64_t stream,
                         ReplyHandler onReply);
};

}  // namespace vyr::proglibs::ipc2
