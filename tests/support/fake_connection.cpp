/*
 * Stands in for a real connection under proxies and stubs, so that whole calls run on the calling
 * thread while every step is recorded. A call takes a stream from Allocate and passes it to Send,
 * which picks a scripted answer, the peer's stub or an empty reply; Free takes streams back. Stubs
 * and proxies register in tables keyed by object id, and reference counts decide when a stub
 * leaves them. One non-recursive mutex guards all of this, so factories, answers, stubs and
 * callbacks run only after it is released, since they may call back into the connection.
 */
#include "fake_connection.h"

#include <stdexcept>

#include "vyr/proglibs/ipc2/errors.h"
#include "vyr/proglibs/ipc2/marshallers.h"

namespace vyr::testing {

namespace ipc2 = vyr::proglibs::ipc2;

FakeConnection::FakeConnection(bool isServer, std::uint8_t moduleId)
    : isServer_(isServer), moduleId_(moduleId) {}

FakeConnection::~FakeConnection() = default;

std::shared_ptr<FakeConnection> FakeConnection::Make(bool isServer, std::uint8_t moduleId) {
  // Shared ownership is required: RegisterRoot, GetOrCreateStub and GetOrCreateProxy call
  // shared_from_this(), which throws std::bad_weak_ptr for an object that no shared_ptr owns.
  return std::make_shared<FakeConnection>(isServer, moduleId);
}

std::pair<std::shared_ptr<FakeConnection>, std::shared_ptr<FakeConnection>>
FakeConnection::MakePair(std::uint8_t moduleId) {
  auto client = Make(false, moduleId);
  auto server = Make(true, moduleId);
  // The links are weak, so the pair forms no ownership cycle and the test must keep both ends.
  // Once one end is destroyed, Send on the other behaves as if it had no peer.
  client->peer_ = server;
  server->peer_ = client;
  return {client, server};
}

void FakeConnection::Script(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

void FakeConnection::ScriptReply(Bytes bytes) {
  // The stream is built when Send asks for it.
  Script([bytes = std::move(bytes)](const StreamPtr&) { return StreamOf(bytes); });
}

void FakeConnection::ScriptLostConnection() {
  Script([](const StreamPtr&) { return StreamPtr(); });
}

void FakeConnection::ScriptThrow() {
  // The explicit return type is needed: a body that only throws would deduce void, which does not
  // convert to Answer.
  Script([](const StreamPtr&) -> StreamPtr { throw std::runtime_error("scripted Send failure"); });
}

FakeConnection::StubPtr FakeConnection::RegisterRoot(void* key, const std::string& interfaceName,
                                                     ipc2::StubFactory factory) {
  auto stub = factory(key, 0, shared_from_this());
  std::lock_guard lock(mutex_);
  stubsById_[0] = stub;
  // Indexed by key as well, so a later GetOrCreateStub with this key and name finds the root and
  // raises its count instead of making a stub.
  stubIdsByKey_[{key, interfaceName}] = 0;
  return stub;
}

// Fills only the id table, so GetOrCreateStub does not find this stub by key. Ids given here are
// not reserved either: a stub put at 1 is replaced by the first one GetOrCreateStub makes.
void FakeConnection::PutStub(int objectId, StubPtr stub) {
  std::lock_guard lock(mutex_);
  stubsById_[objectId] = std::move(stub);
}

void FakeConnection::PutProxy(int objectId, const ProxyPtr& proxy) {
  std::lock_guard lock(mutex_);
  proxies_[objectId] = proxy;
}

void FakeConnection::Disconnect() {
  std::vector<std::function<void()>> callbacks;
  std::map<int, StubPtr> stubs;  // dropped after the lock, as the runtime does
  {
    std::lock_guard lock(mutex_);
    connected_ = false;
    // Swapping empties the member list, so a second Disconnect runs no callback again.
    callbacks.swap(onDisconnected_);
    stubs.swap(stubsById_);
    stubIdsByKey_.clear();
  }
  for (auto& callback : callbacks) callback();
}

// The caller must hold mutex_; locking here would deadlock.
void FakeConnection::Record(std::string event) { events_.push_back(std::move(event)); }

FakeConnection::StreamPtr FakeConnection::Allocate(int size) {
  // Checked before the cast, which would turn -1 into an enormous size. Nothing is recorded for a
  // refused size.
  if (size < 0) throw ipc2::EncodeError("negative message size");
  auto stream = std::make_shared<ipc2::ByteStream>(static_cast<std::size_t>(size));
  std::lock_guard lock(mutex_);
  Record("Allocate " + std::to_string(size));
  allocated_.push_back(stream);
  return stream;
}

FakeConnection::StreamPtr FakeConnection::Send(StreamPtr request, bool) {
  Answer answer;
  bool connected;
  std::shared_ptr<FakeConnection> peer;
  {
    std::lock_guard lock(mutex_);
    Record("Send");
    // Copied before anyone handles the request, so later changes to the stream do not alter the
    // record.
    sent_.push_back(request ? BytesOf(*request) : Bytes{});
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    connected = connected_;
    peer = peer_.lock();
  }
  // Tested before the connection state, so a scripted answer is used even after Disconnect.
  if (answer) return answer(request);
  if (!connected) return nullptr;
  if (!peer) return std::make_shared<ipc2::ByteStream>(0);
  // The peer's runtime: the object id names the stub, which gets the rest.
  const std::int32_t objectId = ipc2::wire::GetInt32(*request);
  // With a root registered on the server end, a client request that starts with 0 reaches that
  // root. An id the peer does not know counts as a lost connection.
  const auto stub = peer->GetStub(objectId);
  if (!stub) return nullptr;
  // The stub is given its own end, so calls it makes from there travel back to this one.
  return stub->Receive(std::move(request), peer);
}

void FakeConnection::Free(StreamPtr stream) {
  std::lock_guard lock(mutex_);
  Record(stream ? "Free" : "Free empty");
  freed_.push_back(std::move(stream));
}

std::uint8_t FakeConnection::GetModuleId(const std::string&) { return moduleId_; }

bool FakeConnection::IsServer() const { return isServer_; }

FakeConnection::StubPtr FakeConnection::GetStub(int objectId) {
  std::lock_guard lock(mutex_);
  const auto it = stubsById_.find(objectId);
  return it == stubsById_.end() ? nullptr : it->second;
}

FakeConnection::StubPtr FakeConnection::GetOrCreateStub(void* objectKey,
                                                        const std::string& interfaceName,
                                                        ipc2::StubFactory factory) {
  StubPtr found;
  int newId = 0;
  {
    std::lock_guard lock(mutex_);
    Record("GetOrCreateStub " + interfaceName);
    stubRequests_.push_back({objectKey, interfaceName});
    const auto it = stubIdsByKey_.find({objectKey, interfaceName});
    if (it != stubIdsByKey_.end()) {
      // The two tables must agree: at() throws if the key's id has no stub.
      found = stubsById_.at(it->second);
    } else {
      // Taken under the lock, so concurrent callers get different ids: the first new stub gets 1,
      // the next 2.
      newId = nextObjectId_++;
    }
  }
  if (found) {
    found->IncreaseReferenceCount();
    return found;
  }
  auto stub = factory(objectKey, newId, shared_from_this());
  std::lock_guard lock(mutex_);
  ++stubsMade_;
  stubsById_[newId] = stub;
  stubIdsByKey_[{objectKey, interfaceName}] = newId;
  return stub;
}

FakeConnection::ProxyPtr FakeConnection::GetOrCreateProxy(int objectId,
                                                          ipc2::ProxyFactory factory) {
  ProxyPtr live;
  {
    std::lock_guard lock(mutex_);
    Record("GetOrCreateProxy " + std::to_string(objectId));
    proxyRequests_.push_back(objectId);
    const auto it = proxies_.find(objectId);
    // lock() yields an owning pointer, so the proxy cannot die before its count is raised below.
    // An expired entry counts as absent and is overwritten.
    if (it != proxies_.end()) live = it->second.lock();
  }
  if (live) {
    live->IncreaseReferenceCount();
    return live;
  }
  auto proxy = factory(objectId, shared_from_this());
  std::lock_guard lock(mutex_);
  ++proxiesMade_;
  proxies_[objectId] = proxy;
  return proxy;
}

void FakeConnection::RemoveProxy(int objectId) {
  std::lock_guard lock(mutex_);
  Record("RemoveProxy " + std::to_string(objectId));
  removedProxies_.push_back(objectId);
  const auto it = proxies_.find(objectId);
  // Only a dead entry is erased. If proxy 7 died and a new proxy 7 was registered before this
  // call, the new one stays.
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

void FakeConnection::DecreaseStubReferenceCount(StubPtr stub, int count,
                                                const std::string& interfaceName) {
  {
    std::lock_guard lock(mutex_);
    Record("DecreaseStubReferenceCount " + std::to_string(stub->GetObjectId()) + " " +
           std::to_string(count) + " " + interfaceName);
    decreases_.push_back({stub->GetObjectId(), count, interfaceName});
  }
  // A count of 3 lowered by 2 leaves 1 and the stub stays; lowered by 3 it reaches 0 and the stub
  // is dropped.
  if (stub->DecreaseReferenceCount(count) > 0) return;
  StubPtr removed;  // dies after the lock
  std::lock_guard lock(mutex_);
  const auto it = stubsById_.find(stub->GetObjectId());
  // The lock was released meanwhile, so the id may be gone after Disconnect or hold another stub,
  // which must stay.
  if (it != stubsById_.end() && it->second == stub) {
    removed = std::move(it->second);
    stubsById_.erase(it);
    // Matches only if interfaceName is the name the stub was registered under.
    stubIdsByKey_.erase({stub->GetObject(), interfaceName});
  }
}

bool FakeConnection::IsConnected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

ipc2::PeerCredentials FakeConnection::GetPeerCredentials() const { return {}; }

void FakeConnection::OnDisconnected(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    // Testing and adding under one lock means no callback is missed: Disconnect either finds it in
    // the list, or has already cleared connected_ and it runs at once on this thread.
    if (connected_) {
      onDisconnected_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

std::vector<std::string> FakeConnection::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<int> FakeConnection::AllocatedSizes() const {
  std::lock_guard lock(mutex_);
  std::vector<int> sizes;
  for (const auto& s : allocated_) sizes.push_back(static_cast<int>(s->Capacity()));
  return sizes;
}
std::vector<FakeConnection::StreamPtr> FakeConnection::Allocated() const {
  std::lock_guard lock(mutex_);
  // Copies the pointers, not the streams, so the test sees what was written after Allocate.
  return allocated_;
}
std::vector<Bytes> FakeConnection::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
std::vector<FakeConnection::StreamPtr> FakeConnection::Freed() const {
  std::lock_guard lock(mutex_);
  return freed_;
}
std::vector<int> FakeConnection::RemovedProxies() const {
  std::lock_guard lock(mutex_);
  return removedProxies_;
}
std::vector<FakeConnection::StubRequest> FakeConnection::StubRequests() const {
  std::lock_guard lock(mutex_);
  return stubRequests_;
}
std::vector<int> FakeConnection::ProxyRequests() const {
  std::lock_guard lock(mutex_);
  return proxyRequests_;
}
std::vector<FakeConnection::Decrease> FakeConnection::Decreases() const {
  std::lock_guard lock(mutex_);
  return decreases_;
}
int FakeConnection::StubsMade() const {
  std::lock_guard lock(mutex_);
  return stubsMade_;
}
int FakeConnection::ProxiesMade() const {
  std::lock_guard lock(mutex_);
  return proxiesMade_;
}
std::size_t FakeConnection::StubCount() const {
  std::lock_guard lock(mutex_);
  return stubsById_.size();
}

// Clears the records only. Tables, unused scripted answers, the next object id and the StubsMade
// and ProxiesMade totals carry on.
void FakeConnection::ClearRecords() {
  std::lock_guard lock(mutex_);
  events_.clear();
  allocated_.clear();
  sent_.clear();
  freed_.clear();
  removedProxies_.clear();
  stubRequests_.clear();
  proxyRequests_.clear();
  decreases_.clear();
}

Bytes BytesOf(const ipc2::ByteStream& stream) {
  const auto bytes = stream.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

std::shared_ptr<ipc2::ByteStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_shared<ipc2::ByteStream>(bytes.size());
  stream->Write(bytes.data(), bytes.size());
  return stream;
}

}  // namespace vyr::testing
