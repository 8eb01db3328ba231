// Exceptions of the IPC runtime.
//
// DecodeError: a message ended before what was to be read from it, or held a value that cannot
// be read (a length beyond the message). It is the peer's fault; the runtime answers the call
// with an error and keeps the connection.
//
// EncodeError: more was written into a message than it was allocated for. That is a bug of the
// writer (a SizeOf that disagrees with its Encode), raised loudly instead of growing the message.
#pragma once

#include <stdexcept>
#include <string>

#include "vyr/proglibs/ipc2/export.h"

namespace vyr::proglibs::ipc2 {

class VYR_IPC2_API DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what);
  ~DecodeError() override;
};

class VYR_IPC2_API EncodeError : public std::logic_error {
 public:
  explicit EncodeError(const std::string& what);
  ~EncodeError() override;
};

}  // namespace vyr::proglibs::ipc2
