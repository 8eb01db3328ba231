// IProxy: what the runtime knows of a proxy, an object that stands for the peer's object with a
// given id on one connection.
//
// The connection's table holds proxies weakly; a proxy leaves it from its own destructor with
// ConnectionHandler::RemoveProxy. Threading: IncreaseReferenceCount is called by the runtime on
// any of its threads.
#pragma once

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class VYR_IPC2_API IProxy {
 public:
  IProxy();
  virtual ~IProxy();
  // The object id of the peer's stub that this proxy stands for.
  virtual int GetObjectId() const = 0;
  // The runtime found this proxy again for a reference that the peer sent.
  virtual void IncreaseReferenceCount() = 0;

  IProxy(const IProxy&) = delete;
  IProxy& operator=(const IProxy&) = delete;
};

}  // namespace vyr::proglibs::ipc2
