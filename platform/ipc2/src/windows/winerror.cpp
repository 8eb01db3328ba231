/*
 * Turns a Windows error code into one line of report text, keeping the number even when the system
 * has no message for it.
 */
#include "windows/winerror.h"

namespace vyr::proglibs::ipc2 {

std::string SystemErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A failed lookup gives n = 0, so the message starts empty and gets the fallback below.
  std::string message(text != nullptr ? text : "", n);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and line break: "Access is denied.\r\n" becomes
  // "Access is denied (error 5)".
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "system error";
  return message + " (error " + std::to_string(error) + ")";
}

}  // namespace vyr::proglibs::ipc2
