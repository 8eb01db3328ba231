// IStub: what the runtime knows of a stub, the object that serves one local object to one
// connection under an object id.
//
// The connection's table owns its stubs; the count that the peer's proxies drive decides how
// long a stub stays (ConnectionHandler::DecreaseStubReferenceCount). Threading: the runtime
// calls Receive and the count operations on its own threads, possibly several at once.
#pragma once

#include <memory>

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class ByteStream;
class ConnectionHandler;

class VYR_IPC2_API IStub {
 public:
  IStub();
  virtual ~IStub();
  virtual int GetObjectId() const = 0;
  // The object key under which the stub was registered: the address of the served object.
  virtual void* GetObject() const = 0;
  // Serves one request, positioned after the object id (at the module id). Returns the reply,
  // or an empty reference when the request was not served.
  virtual std::shared_ptr<ByteStream> Receive(std::shared_ptr<ByteStream> request,
                                              std::shared_ptr<ConnectionHandler> handler) = 0;
  virtual void IncreaseReferenceCount() = 0;
  // Lowers the count by `count` and gives the count left.
  virtual int DecreaseReferenceCount(int count) = 0;
  virtual bool IsValid() const = 0;

  IStub(const IStub&) = delete;
  IStub& operator=(const IStub&) = delete;
};

}  // namespace vyr::proglibs::ipc2
