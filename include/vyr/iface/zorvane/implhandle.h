// ImplHandle: the deep-copying handle through which a record reaches its implementation object.
//
// It holds the routine that copies an implementation object and a shared reference to the
// record's own one. Copying the handle copies the object with that routine; moving hands the
// object over and leaves the source empty. Two handles never share an object: the shared
// reference is only the form of ownership (one allocation with its count, std::make_shared).
//
// Threading: none of its own; a handle must not be changed while another thread uses it.
#pragma once

#include <memory>
#include <utility>

namespace vyr::iface::zorvane {

template <class Impl>
class ImplHandle {
 public:
  using CopyRoutine = std::shared_ptr<Impl> (*)(const Impl&);

  ImplHandle(CopyRoutine copy, std::shared_ptr<Impl> impl)
      : copy_(copy), impl_(std::move(impl)) {}

  ImplHandle(const ImplHandle& other)
      : copy_(other.copy_), impl_(other.impl_ ? other.copy_(*other.impl_) : nullptr) {}

  ImplHandle(ImplHandle&& other) noexcept
      : copy_(other.copy_), impl_(std::move(other.impl_)) {}

  ImplHandle& operator=(const ImplHandle& other) {
    if (this == &other) return *this;
    std::shared_ptr<Impl> copy = other.impl_ ? other.copy_(*other.impl_) : nullptr;
    copy_ = other.copy_;
    impl_ = std::move(copy);
    return *this;
  }

  ImplHandle& operator=(ImplHandle&& other) noexcept {
    if (this == &other) return *this;
    copy_ = other.copy_;
    impl_.reset();
    impl_ = std::move(other.impl_);
    return *this;
  }

  ~ImplHandle() = default;

  // Empty after the handle was the source of a move.
  bool empty() const { return impl_ == nullptr; }
  Impl& get() const { return *impl_; }

 private:
  CopyRoutine copy_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vyr::iface::zorvane
