// InterfaceBrokers: the broker aggregate that travels with every connection: this library's
// broker and, through the virtual base, the date-time library's.
//
// Always held by shared reference; a shared reference to its date-time part shares ownership of
// the whole aggregate. It owns both brokers and destroys this library's first. Nothing changes
// an aggregate once it is filled, so any thread may read it.
#pragma once

#include <memory>

#include "vyr/iface/datetime/interfacebrokers.h"
#include "vyr/iface/zorvane/export.h"
#include "vyr/iface/zorvane/interfacebroker.h"

namespace vyr::iface::zorvane {

struct VYR_ZORVANE_API InterfaceBrokers : public virtual vyr::iface::datetime::InterfaceBrokers {
  InterfaceBrokers();
  ~InterfaceBrokers() override;

  std::unique_ptr<InterfaceBroker> zorvaneBroker;
};

// A new aggregate with the standard brokers of this library and of the date-time library.
VYR_ZORVANE_API std::shared_ptr<InterfaceBrokers> MakeInterfaceBrokers();

}  // namespace vyr::iface::zorvane
