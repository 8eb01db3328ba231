// Memory for message bytes: the heap for small blocks, a mapping of their own for large ones.
#include "memory.h"

#include <new>

namespace vyr::proglibs::ipc2 {

std::uint8_t* AllocateBytes(std::size_t size) {
  if (size == 0) return nullptr;
  if (size < kOwnMappingBytes) return new std::uint8_t[size];
  void* at = MapPages(size);
  if (at == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(at);
}

void FreeBytes(std::uint8_t* at, std::size_t size) {
  if (at == nullptr) return;
  if (size < kOwnMappingBytes) {
    delete[] at;
  } else {
    UnmapPages(at, size);
  }
}

}  // namespace vyr::proglibs::ipc2
