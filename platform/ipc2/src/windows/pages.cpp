// Mappings of their own for large blocks: committed virtual memory, released as a whole.
#include <windows.h>

#include "memory.h"

namespace vyr::proglibs::ipc2 {

void* MapPages(std::size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void* at, std::size_t) { VirtualFree(at, 0, MEM_RELEASE); }

}  // namespace vyr::proglibs::ipc2
