// FakeConnection: a ConnectionHandler for tests, with no sockets.
//
// It hands out ByteStreams and records every call that a proxy, stub or marshaller makes on it
// (Allocate with its size, Send with the bytes sent, Free, RemoveProxy, GetOrCreateStub,
// GetOrCreateProxy, DecreaseStubReferenceCount), in one ordered list of events and in
// per-operation lists. It keeps stub and proxy tables with the runtime's rules: stubs by id and
// by (key, interface name), new ids from 1 (RegisterRoot gives 0), a found stub's count raised,
// a stub dropped once its count falls to 0 or below; proxies held weakly, a found live proxy's
// count raised.
//
// Send answers in one of three ways: with the next scripted answer (bytes, an empty reply for a
// lost connection, or an exception); when nothing is scripted, through the peer of an
// in-process pair (MakePair), which reads the object id off the request and hands the rest to
// the peer's stub, `Receive(request, peer)`; otherwise with an empty 0-byte reply. After
// Disconnect every Send gives an empty reply.
//
//   auto [client, server] = FakeConnection::MakePair();
//   // a whole call, callbacks and nested calls included, runs on the calling thread
//
// Threading: every operation may be called from any thread; the tables and records are guarded
// by one mutex, which is never held while a factory, a stub or a proxy runs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vyr/proglibs/ipc2/bytestream.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace vyr::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeConnection : public vyr::proglibs::ipc2::ConnectionHandler,
                       public std::enable_shared_from_this<FakeConnection> {
 public:
  using StreamPtr = std::shared_ptr<vyr::proglibs::ipc2::ByteStream>;
  using StubPtr = std::shared_ptr<vyr::proglibs::ipc2::IStub>;
  using ProxyPtr = std::shared_ptr<vyr::proglibs::ipc2::IProxy>;
  // What a scripted Send does with the request: gives the reply (empty: lost) or throws.
  using Answer = std::function<StreamPtr(const StreamPtr& request)>;

  struct StubRequest {
    void* key;
    std::string interfaceName;
  };
  struct Decrease {
    int objectId;
    int count;
    std::string interfaceName;
  };

  // `moduleId` is what GetModuleId gives for every module name.
  explicit FakeConnection(bool isServer, std::uint8_t moduleId = 3);
  ~FakeConnection() override;

  static std::shared_ptr<FakeConnection> Make(bool isServer, std::uint8_t moduleId = 3);
  // A client end (IsServer false) and a server end (IsServer true), each other's peer.
  static std::pair<std::shared_ptr<FakeConnection>, std::shared_ptr<FakeConnection>> MakePair(
      std::uint8_t moduleId = 3);

  // Scripted answers, used in order before anything else.
  void ScriptReply(Bytes bytes);
  void ScriptLostConnection();
  void ScriptThrow();
  void Script(Answer answer);

  // Registers the root stub, made by factory(key, 0, this), as the runtime does on publication.
  StubPtr RegisterRoot(void* key, const std::string& interfaceName,
                       vyr::proglibs::ipc2::StubFactory factory);
  // Puts a stub or proxy of the test's into the tables (the proxy is held weakly).
  void PutStub(int objectId, StubPtr stub);
  void PutProxy(int objectId, const ProxyPtr& proxy);
  // Loses the connection: IsConnected turns false, OnDisconnected callbacks run.
  void Disconnect();

  // ConnectionHandler
  StreamPtr Allocate(int size) override;
  StreamPtr Send(StreamPtr request, bool waitForReply) override;
  void Free(StreamPtr stream) override;
  std::uint8_t GetModuleId(const std::string& moduleName) override;
  bool IsServer() const override;
  StubPtr GetStub(int objectId) override;
  StubPtr GetOrCreateStub(void* objectKey, const std::string& interfaceName,
                          vyr::proglibs::ipc2::StubFactory factory) override;
  ProxyPtr GetOrCreateProxy(int objectId, vyr::proglibs::ipc2::ProxyFactory factory) override;
  void RemoveProxy(int objectId) override;
  void DecreaseStubReferenceCount(StubPtr stub, int count,
                                  const std::string& interfaceName) override;
  bool IsConnected() const override;
  vyr::proglibs::ipc2::PeerCredentials GetPeerCredentials() const override;
  void OnDisconnected(std::function<void()> callback) override;

  // What was recorded. Events read like "Allocate 9", "Send", "Free", "Free empty",
  // "RemoveProxy 7", "GetOrCreateStub Zorvane", "GetOrCreateProxy 7",
  // "DecreaseStubReferenceCount 1 2 Zorvane".
  std::vector<std::string> Events() const;
  std::vector<int> AllocatedSizes() const;
  // Every stream handed out, in order, to compare its size with what was written.
  std::vector<StreamPtr> Allocated() const;
  // The bytes of every request sent, from the first byte, at the time it was sent.
  std::vector<Bytes> Sent() const;
  // Every stream given back, in order (empty ones included).
  std::vector<StreamPtr> Freed() const;
  std::vector<int> RemovedProxies() const;
  std::vector<StubRequest> StubRequests() const;
  std::vector<int> ProxyRequests() const;
  std::vector<Decrease> Decreases() const;
  // How often a stub or proxy factory was called.
  int StubsMade() const;
  int ProxiesMade() const;
  // The stubs in the table now.
  std::size_t StubCount() const;
  void ClearRecords();

 private:
  void Record(std::string event);

  const bool isServer_;
  const std::uint8_t moduleId_;

  mutable std::mutex mutex_;
  // Everything below is guarded by mutex_.
  std::weak_ptr<FakeConnection> peer_;
  bool connected_ = true;
  std::vector<std::function<void()>> onDisconnected_;
  std::deque<Answer> answers_;
  std::map<int, StubPtr> stubsById_;
  std::map<std::pair<void*, std::string>, int> stubIdsByKey_;
  std::map<int, std::weak_ptr<vyr::proglibs::ipc2::IProxy>> proxies_;
  int nextObjectId_ = 1;
  int stubsMade_ = 0;
  int proxiesMade_ = 0;
  std::vector<std::string> events_;
  std::vector<StreamPtr> allocated_;
  std::vector<Bytes> sent_;
  std::vector<StreamPtr> freed_;
  std::vector<int> removedProxies_;
  std::vector<StubRequest> stubRequests_;
  std::vector<int> proxyRequests_;
  std::vector<Decrease> decreases_;
};

// The bytes written into a stream.
Bytes BytesOf(const vyr::proglibs::ipc2::ByteStream& stream);
// A stream holding `bytes`, read position at 0.
std::shared_ptr<vyr::proglibs::ipc2::ByteStream> StreamOf(const Bytes& bytes);

}  // namespace vyr::testing
