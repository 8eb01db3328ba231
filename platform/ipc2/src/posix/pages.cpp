// Mappings of their own for large blocks: anonymous private mappings.
#include <sys/mman.h>

#include "memory.h"

namespace vyr::proglibs::ipc2 {

void* MapPages(std::size_t size) {
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return at == MAP_FAILED ? nullptr : at;
}

void UnmapPages(void* at, std::size_t size) { ::munmap(at, size); }

}  // namespace vyr::proglibs::ipc2
