// The stub and proxy tables of a connection.
#include "objecttables.h"

#include <limits>

#include "vyr/proglibs/ipc2/iproxy.h"
#include "vyr/proglibs/ipc2/istub.h"

namespace vyr::proglibs::ipc2 {

// Keeps the objects of one connection under a single mutex. Stubs are held by shared pointers and
// found by id or by key and interface name; the two maps change together. Proxies are held weakly,
// so an entry can outlive its proxy until RemoveProxy arrives. Both factories run with the lock
// held, so two threads asking for the same object cannot each make one. Close empties the stub
// maps and stops new entries, but leaves the proxies alone.
void ObjectTables::AddRoot(std::shared_ptr<IStub> stub, void* key,
                           const std::string& interfaceName) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  stubsByKey_[{key, interfaceName}] = 0;
  stubs_[0] = StubEntry{std::move(stub), key, interfaceName};
}

std::shared_ptr<IStub> ObjectTables::GetStub(int objectId) {
  std::lock_guard lock(mutex_);
  const auto it = stubs_.find(objectId);
  return it == stubs_.end() ? nullptr : it->second.stub;
}

std::shared_ptr<IStub> ObjectTables::GetOrCreateStub(
    void* key, const std::string& interfaceName, const StubFactory& factory,
    const std::shared_ptr<ConnectionHandler>& handler) {
  std::lock_guard lock(mutex_);
  const auto found = stubsByKey_.find({key, interfaceName});
  if (found != stubsByKey_.end()) {
    std::shared_ptr<IStub> stub = stubs_.at(found->second).stub;
    // Counted under the lock, so a concurrent DecreaseStubReferenceCount cannot remove the stub
    // between the lookup and the increase.
    stub->IncreaseReferenceCount();
    return stub;
  }
  const int id = TakeStubIdLocked();
  std::shared_ptr<IStub> stub = factory(key, id, handler);
  // After Close a new stub is still returned, but not entered, so GetStub will not find it.
  if (stub && !closed_) {
    stubs_[id] = StubEntry{stub, key, interfaceName};
    stubsByKey_[{key, interfaceName}] = id;
  }
  return stub;
}

// Ids run from 1 to the largest int and then start again at 1, passing over those still in use; 0
// is never given, as it is the root's. With 1 taken, the id after 2147483647 is 2. The caller must
// hold the lock.
int ObjectTables::TakeStubIdLocked() {
  for (;;) {
    const int id = nextStubId_ > 0 ? nextStubId_ : 1;
    nextStubId_ = id == std::numeric_limits<int>::max() ? 1 : id + 1;
    if (stubs_.count(id) == 0) return id;
  }
}

std::shared_ptr<IStub> ObjectTables::DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub,
                                                                int count) {
  if (!stub) return nullptr;
  std::lock_guard lock(mutex_);
  const int left = stub->DecreaseReferenceCount(count);
  if (left > 0) return nullptr;
  const auto it = stubs_.find(stub->GetObjectId());
  // Only the very stub given leaves, and never the root: it lives as long as the connection.
  if (it == stubs_.end() || it->second.stub != stub || it->first == 0) return nullptr;
  // Handed to the caller, so the table's reference is not dropped under the lock. The key map is
  // cleared first, because its key is read from the entry that `it` points to.
  std::shared_ptr<IStub> removed = std::move(it->second.stub);
  stubsByKey_.erase({it->second.key, it->second.interfaceName});
  stubs_.erase(it);
  return removed;
}

std::shared_ptr<IProxy> ObjectTables::GetOrCreateProxy(
    int objectId, const ProxyFactory& factory, const std::shared_ptr<ConnectionHandler>& handler) {
  if (objectId < 0) return nullptr;  // "no object" on the wire
  // Declared before the lock and so destroyed after it: if entering a new proxy throws, its
  // destructor runs with the mutex free for RemoveProxy.
  std::shared_ptr<IProxy> proxy;
  std::lock_guard lock(mutex_);
  const auto it = proxies_.find(objectId);
  if (it != proxies_.end()) proxy = it->second.lock();
  if (proxy) {
    proxy->IncreaseReferenceCount();
    return proxy;
  }
  proxy = factory(objectId, handler);
  if (!proxy) return proxy;
  // An expired entry is a proxy still in its destructor (its RemoveProxy comes after its
  // release): it is still going.
  if (it != proxies_.end()) ++replacedGoing_[objectId];
  proxies_[objectId] = proxy;
  return proxy;
}

void ObjectTables::RemoveProxy(int objectId) {
  std::lock_guard lock(mutex_);
  const auto going = replacedGoing_.find(objectId);
  if (going != replacedGoing_.end()) {
    // The RemoveProxy of a replaced one: the new proxy made meanwhile stays.
    if (--going->second == 0) replacedGoing_.erase(going);
    return;
  }
  const auto it = proxies_.find(objectId);
  // A live proxy's entry stays; only an expired one is erased.
  if (it != proxies_.end() && it->second.expired()) proxies_.erase(it);
}

// True from the release of a proxy's last reference until its RemoveProxy, even if a new proxy has
// taken the id meanwhile.
bool ObjectTables::IsProxyGoing(int objectId) const {
  std::lock_guard lock(mutex_);
  if (replacedGoing_.count(objectId) != 0) return true;
  const auto it = proxies_.find(objectId);
  return it != proxies_.end() && it->second.expired();
}

std::vector<std::shared_ptr<IStub>> ObjectTables::Close() {
  std::vector<std::shared_ptr<IStub>> out;
  std::lock_guard lock(mutex_);
  closed_ = true;
  // The stubs leave with the result, so their last references can be dropped after the lock is
  // released.
  for (auto& [id, entry] : stubs_) out.push_back(std::move(entry.stub));
  stubs_.clear();
  stubsByKey_.clear();
  return out;
}

std::size_t ObjectTables::StubCount() const {
  std::lock_guard lock(mutex_);
  return stubs_.size();
}

}  // namespace vyr::proglibs::ipc2
