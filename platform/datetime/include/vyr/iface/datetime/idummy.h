// IDummy: the date-time library's remote interface. It has no operations: the date-time library
// crosses connections only as values (DateTimeMarshaller), and the interface exists so that its
// broker has the same shape as every interface library's.
#pragma once

#include "vyr/iface/datetime/export.h"

namespace vyr::iface::datetime {

class VYR_DATETIME_API IDummy {
 public:
  virtual ~IDummy();
};

}  // namespace vyr::iface::datetime
