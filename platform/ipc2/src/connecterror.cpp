/*
 * Sorts a connect failure into a kind by case-sensitive phrases found anywhere in its reason text,
 * so rewording a reason without changing its phrase here can silently turn its kind into Other.
 */
#include "connecterror.h"

#include <string_view>

namespace vyr::proglibs::ipc2 {
namespace {

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

ConnectErrorKind KindOf(const std::string& where, const std::string& why) {
  if (Has(why, "no service is published there")) return ConnectErrorKind::NoService;
  // The first match wins: an empty `where` gives DirectoryRefused even if `why` contains "the
  // service is busy", but not if the phrase above matched.
  if (where.empty()) return ConnectErrorKind::DirectoryRefused;
  if (Has(why, "the service refused this user")) return ConnectErrorKind::Refused;
  if (Has(why, "; it is not trusted")) return ConnectErrorKind::NotTrusted;
  if (Has(why, "the service is busy")) return ConnectErrorKind::Busy;
  return ConnectErrorKind::Other;
}

}  // namespace

ConnectError ConnectErrorOf(const std::string& where, const std::string& why) {
  return ConnectError{KindOf(where, why), where, why};
}

}  // namespace vyr::proglibs::ipc2
