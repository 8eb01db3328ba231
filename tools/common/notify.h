// Notify: telling systemd how a service is (READY=1, RELOADING=1, STOPPING=1, STATUS=..., the
// watchdog's WATCHDOG=1) through libsystemd's sd_notify, which finds the notify socket in
// $NOTIFY_SOCKET (a unit of Type=notify sets it) and the watchdog's interval in $WATCHDOG_USEC.
//
// Without $NOTIFY_SOCKET nothing is sent and nothing fails. A failure to tell is returned as
// text for the program's log; it never ends the program. Windows has no notify socket: nothing
// is sent there, and no watchdog runs.
//
// Threading: stateless functions; any thread (sd_notify opens a socket of its own each time).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vyr::tools {

// Sends `state` (one or more "NAME=value" lines) to the notify socket; empty when sent or when
// there is no notify socket, else why not.
std::string Notify(const std::string& state);

// True when $NOTIFY_SOCKET names a notify socket.
bool NotifySocketGiven();

// The watchdog's interval when systemd runs one for this process (WatchdogSec= in the unit):
// WATCHDOG=1 must be sent more often than that. Nothing when there is none.
std::optional<std::chrono::microseconds> WatchdogInterval();

// A monotonic timestamp for "RELOADING=1\nMONOTONIC_USEC=...", which systemd (from version
// 253 on) asks for with a reload.
std::string MonotonicUsecLine();

}  // namespace vyr::tools
