// Memory for message bytes. Small blocks come from the heap; a block of kOwnMappingBytes or more
// gets a mapping of its own from the system, which goes back to the system the moment it is
// freed. The heap keeps large blocks that were freed for later use (and raises its own
// threshold for mapping them after the first ones), so a burst of large frames would otherwise
// stay resident long after every buffer was freed.
//
// MapPages and UnmapPages are the system's part (posix/pages.cpp, windows/pages.cpp); the rest
// is the core's.
// Threading: any thread. Ownership: OwnedBytes owns its block; AllocateBytes' caller owns the
// block until it gives it to FreeBytes with the same size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vyr::proglibs::ipc2 {

inline constexpr std::size_t kOwnMappingBytes = 256 * 1024;

// A mapping of `size` bytes of its own, or null when the system gives none.
void* MapPages(std::size_t size);
// Gives a mapping back: `at` and `size` as MapPages gave them.
void UnmapPages(void* at, std::size_t size);

// `size` bytes, uninitialised (null for 0); raises std::bad_alloc when there are none.
std::uint8_t* AllocateBytes(std::size_t size);
void FreeBytes(std::uint8_t* at, std::size_t size);

// A block of bytes of a size fixed when made. Move-only.
class OwnedBytes {
 public:
  OwnedBytes() = default;
  explicit OwnedBytes(std::size_t size) : data_(AllocateBytes(size)), size_(size) {}
  ~OwnedBytes() { FreeBytes(data_, size_); }
  OwnedBytes(OwnedBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  OwnedBytes& operator=(OwnedBytes&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  OwnedBytes(const OwnedBytes&) = delete;
  OwnedBytes& operator=(const OwnedBytes&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vyr::proglibs::ipc2
