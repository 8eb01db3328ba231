// IZorvaneConnector: where a process enters the Zorvane service.
//
// A client connects and agrees on the version (Connect); the serving process publishes its
// IZorvane implementation (RegisterServer) and withdraws it (UnregisterServer). There is one
// per process, made when the library is loaded and released when it is unloaded (Instance).
//
// Threading: every operation may be called from any thread. `serverImplementation` is written
// by RegisterServer/UnregisterServer on the owner's threads and read by the registration stub
// factory on the runtime's threads: it is guarded by `implementationMutex`, and the old
// implementation is released after the mutex is.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "vyr/iface/zorvane/interfacebrokers.h"
#include "vyr/iface/zorvane/izorvane.h"
#include "vyr/proglibs/ipc2/connector.h"

namespace vyr::iface::zorvane {

class IZorvaneConnector : public vyr::proglibs::ipc2::Connector {
 public:
  IZorvaneConnector();
  ~IZorvaneConnector() override;

  // The process-wide connector.
  static std::shared_ptr<IZorvaneConnector> Instance();

  // Opens a connection of its own, sends the version query and gives the proxy of the server's
  // root object; empty when no server answered. A server of another version is reported and
  // its proxy still given. `result`, when given, gets the proxy too, or why there is none.
  std::shared_ptr<IZorvane> Connect(const std::string& text,
                                    std::shared_ptr<InterfaceBrokers> brokers,
                                    ConnectResult* result = nullptr);
  std::shared_ptr<IZorvane> Connect(std::shared_ptr<InterfaceBrokers> brokers);

  // Publishes `implementation`; called again, it replaces the implementation and publishes anew.
  void RegisterServer(std::shared_ptr<IZorvane> implementation, bool flag,
                      std::shared_ptr<InterfaceBrokers> brokers);
  // Withdraws the service and releases the implementation.
  void UnregisterServer();

  // The implementation that new root stubs serve (empty when none is registered).
  std::shared_ptr<IZorvane> CurrentImplementation() const;

 private:
  // Replaces the implementation; gives the old one back so that it dies after the mutex.
  std::shared_ptr<IZorvane> ExchangeImplementation(std::shared_ptr<IZorvane> implementation);

  mutable std::mutex implementationMutex;
  std::shared_ptr<IZorvane> serverImplementation;  // guarded by implementationMutex

  // Where the destructor leaves the implementation while the process ends: never destroyed,
  // so that the implementation is not released then (its destructor may release proxies,
  // which call the runtime and take its locks).
  union KeptAtExit {
    KeptAtExit() {}
    ~KeptAtExit() {}
    std::shared_ptr<IZorvane> implementation;
  } keptAtExit;
};

}  // namespace vyr::iface::zorvane
