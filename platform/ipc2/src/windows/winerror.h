// SystemErrorText: the text of a Windows error code, for reports: "the message (error N)".
//
// Threading: stateless; any thread.
#pragma once

#include <windows.h>

#include <string>

namespace vyr::proglibs::ipc2 {

std::string SystemErrorText(DWORD error);

}  // namespace vyr::proglibs::ipc2
