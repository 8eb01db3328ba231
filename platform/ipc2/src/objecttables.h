// ObjectTables: the stubs and proxies of one connection.
//
// Stubs are owned here, by object id and by (object key, interface name); proxies are held
// weakly, by object id, so that the table never keeps a proxy alive. Count changes and table
// changes are one step under `mutex_`: a stub whose count reached zero is gone before another
// GetOrCreateStub can find it. Stubs leave the table by being handed back to the caller, so that
// their destructors (and those of the objects they serve) run after the lock is released.
//
// The root stub (object id 0) stays as long as the tables are open, whatever its count. Ids of
// other stubs run from 1 and, after the largest int, from 1 again, skipping those in use. Once
// Close was called the tables keep nothing new: a stub made then is handed out but not kept, so
// a lost connection holds no objects.
//
// Threading: every operation may be called from any thread. Factories and the stubs' count
// operations run under the lock and must not call back into these tables.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vyr/proglibs/ipc2/connectionhandler.h"

namespace vyr::proglibs::ipc2 {

class ObjectTables {
 public:
  ObjectTables() = default;
  // Ids of new stubs start at `firstStubId` instead of 1 (to see them run out, as in tests).
  explicit ObjectTables(int firstStubId) : nextStubId_(firstStubId) {}

  // Registers the root stub under id 0 and (key, interfaceName).
  void AddRoot(std::shared_ptr<IStub> stub, void* key, const std::string& interfaceName);

  std::shared_ptr<IStub> GetStub(int objectId);
  std::shared_ptr<IStub> GetOrCreateStub(void* key, const std::string& interfaceName,
                                         const StubFactory& factory,
                                         const std::shared_ptr<ConnectionHandler>& handler);
  // Lowers the count; gives back the stub if it left the table, for the caller to drop unlocked.
  std::shared_ptr<IStub> DecreaseStubReferenceCount(const std::shared_ptr<IStub>& stub, int count);

  std::shared_ptr<IProxy> GetOrCreateProxy(int objectId, const ProxyFactory& factory,
                                           const std::shared_ptr<ConnectionHandler>& handler);
  void RemoveProxy(int objectId);
  // True while a proxy of `objectId` is being destroyed: listed, no longer alive, or replaced
  // by a new one before its RemoveProxy came. A request to that object then is the proxy's
  // release.
  bool IsProxyGoing(int objectId) const;

  // Empties the stub table and keeps nothing from now on. Gives the stubs back to be dropped
  // after the lock is released.
  std::vector<std::shared_ptr<IStub>> Close();

  std::size_t StubCount() const;

 private:
  struct StubEntry {
    std::shared_ptr<IStub> stub;
    void* key;
    std::string interfaceName;
  };

  // The next unused id from nextStubId_ on, wrapping to 1 after the largest int: ids never
  // become negative (-1 is "no object" on the wire) nor 0 (the root's). With mutex_ held.
  int TakeStubIdLocked();

  mutable std::mutex mutex_;
  bool closed_ = false;                                        // guarded by mutex_
  int nextStubId_ = 1;                                         // guarded by mutex_
  std::map<int, StubEntry> stubs_;                             // guarded by mutex_
  std::map<std::pair<void*, std::string>, int> stubsByKey_;    // guarded by mutex_
  std::map<int, std::weak_ptr<IProxy>> proxies_;               // guarded by mutex_
  // Per id: proxies being destroyed whose entry a new proxy took over; each one's RemoveProxy
  // is still to come (after its release).
  std::map<int, int> replacedGoing_;                           // guarded by mutex_
};

}  // namespace vyr::proglibs::ipc2
