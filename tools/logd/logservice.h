// LogService: the implementation of IZorvane that zorvane-logd publishes.
//
//   registerMonitorClient(client, name)  logs the name and adds the client to the table; from
//                                        then on it receives every entry the source gives,
//                                        pipelined (PipelinedDelivery) from a queue of its
//                                        own (ClientTable)
//   getNextControllerError(message)      the oldest queued controller error (ErrorQueue), or
//                                        false with `message` untouched
//   signalServer()                       delivers a heartbeat to every client: a LOGTYPE_EVENT
//                                        entry with the error code "LOGD-HEARTBEAT" whose
//                                        message gives the service's counts (to a durable
//                                        client as a notice, durablefeed.h)
//
// A client whose connection is lost is closed by the connection's death notice and dropped
// from the table.
//
// Accept is the one place where an entry of the source enters the service: everything a client
// receives passed it, in the order it passed it.
//
// Threading: the IZorvane operations run on the runtime's threads, Accept on the source's
// thread; all may run at once. Lifetime: held by shared reference (the runtime's stubs keep
// it); Shutdown stops the deliveries before the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "clienttable.h"
#include "errorqueue.h"
#include "loglevel.h"
#include "vyr/iface/zorvane/izorvane.h"

namespace vyr::tools {

class LogService final : public vyr::iface::zorvane::IZorvane {
 public:
  using Logger = vyr::tools::Logger;

  // `delivery` gives each client's queue and window.
  LogService(const ClientChannel::Settings& delivery, std::size_t errorQueueCapacity, Logger log);
  LogService(std::size_t clientQueueCapacity, std::size_t errorQueueCapacity, Logger log);

  void registerMonitorClient(std::shared_ptr<vyr::iface::zorvane::IMonitorClient> client,
                             const std::string& text) override;
  bool getNextControllerError(vyr::iface::zorvane::LogMessage& message) override;
  void signalServer() override;

  // Writes an accepted entry to the journal and gives its sequence number: also when the
  // journal could not keep it (a number no journal entry has, Journal::Skip), so that the
  // durable clients learn of it; 0 when it has none.
  using Recorder = std::function<std::uint64_t(const vyr::iface::zorvane::LogMessage&)>;
  // Every accepted entry goes to `recorder` before any client sees it. Set before Publish and
  // before the source starts; none: entries are kept only in flight.
  void SetRecorder(Recorder recorder) { recorder_ = std::move(recorder); }

  // The durable clients (durableclients.h), behind this interface so that the service builds
  // without them (on Windows, which has no journal).
  class Durable {
   public:
    virtual ~Durable() = default;
    // Whether registrations under `name` are durable ones, which Register then takes over.
    virtual bool Claims(const std::string& name) const = 0;
    virtual void Register(std::shared_ptr<vyr::iface::zorvane::IMonitorClient> client,
                          const std::string& name, ClientTable& clients) = 0;
    // An accepted entry with its number, after the journal has it.
    virtual void OnLive(const std::shared_ptr<const vyr::iface::zorvane::LogMessage>& message,
                        std::uint64_t seq) = 0;
    // The service's heartbeat (signalServer), for the durable clients, which Publish passes
    // over.
    virtual void OnHeartbeat(const vyr::iface::zorvane::LogMessage& heartbeat) = 0;
    // Writes the clients' positions that changed (every fsync interval, and at the end).
    virtual void Save() = 0;
  };
  // Set before Publish, as the recorder.
  void SetDurable(std::shared_ptr<Durable> durable) { durable_ = std::move(durable); }

  // One entry of the source: recorded, delivered to every client, and queued when it is an
  // error.
  void Accept(vyr::iface::zorvane::LogMessage message);

  // The heartbeat's text: the service's counts.
  std::string Summary() const;

  ClientTable& Clients() { return clients_; }
  ErrorQueue& Errors() { return errors_; }
  const ErrorQueue& Errors() const { return errors_; }
  // Entries the source gave since the start.
  std::uint64_t Accepted() const { return accepted_.load(); }

  // Publishes `service` as this process's Zorvane service, and withdraws it.
  static void Publish(std::shared_ptr<LogService> service);
  static void Withdraw();

 private:
  const Logger log_;
  Recorder recorder_;  // set before the service is published, then only read
  std::shared_ptr<Durable> durable_;  // likewise
  const std::size_t window_;
  ClientTable clients_;
  ErrorQueue errors_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<bool> errorsDropping_{false};
};

}  // namespace vyr::tools
