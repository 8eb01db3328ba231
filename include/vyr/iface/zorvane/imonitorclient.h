// IMonitorClient: the callback that a client hands the service with registerMonitorClient; the
// service calls it to deliver log entries.
//
// Implemented by the client program; always held by shared reference. In the service process it
// is a proxy of the client's object. Threading: deliverLogMessage runs on a thread of the IPC
// runtime, possibly on several at once.
#pragma once

#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/logmessage.h"

namespace vyr::iface::zorvane {

class VYR_ZORVANE_API IMonitorClient {
 public:
  virtual void deliverLogMessage(const LogMessage& message) = 0;
  virtual ~IMonitorClient();
};

}  // namespace vyr::iface::zorvane
