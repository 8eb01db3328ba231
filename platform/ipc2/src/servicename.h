// Service names: a service name is a plain name (letters, digits, '.', '_', '-'; not starting
// with '.'; at most kMaxServiceName bytes). Anything else is refused and never turned into a
// socket path or a pipe name.
//
// Threading: stateless; any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vyr::proglibs::ipc2 {

inline constexpr std::size_t kMaxServiceName = 64;

// True for a plain service name.
bool IsPlainServiceName(const std::string& name);

}  // namespace vyr::proglibs::ipc2
