// The runtime's failure reports: one line through the diagnostics library, component "IPC2".
//
//   VYR_IPC_REPORT("vyr::proglibs::ipc2::Connector::ConnectImpl", "no server for %s", name);
//
// The format is always a constant of ours; text from outside goes in as an argument.
#pragma once

#include "vyr/diagnostics/diagnostics.h"

#define VYR_IPC_REPORT(function, ...) \
  qor_sds_log(__FILE__, __LINE__, function, "IPC2", qor_sds_fatal(1, 11504, __VA_ARGS__))
