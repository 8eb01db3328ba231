// CallIds: the ids of a connection's calls, and the calls that timed out.
//
// A call that timed out is remembered, so that its late reply is discarded instead of being
// taken for a reply to a call never made (which closes the connection). The memory is bounded
// (kMaxRememberedTimeouts): at the bound the oldest timed-out call is forgotten, and its
// reply, should it still come, then closes the connection with a report. Ids run from 1 and
// wrap after the largest; a new call never takes an id in use or one still remembered, so a
// late reply can never be mistaken for the reply of a newer call.
//
// Threading: none of its own; the connection guards it with its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>

namespace vyr::proglibs::ipc2 {

inline constexpr std::size_t kMaxRememberedTimeouts = 4096;

class CallIds {
 public:
  explicit CallIds(std::uint32_t first = 1, std::size_t remembered = kMaxRememberedTimeouts)
      : next_(first == 0 ? 1 : first), capacity_(remembered) {}

  // The next id that is neither 0, nor `inUse`, nor remembered as timed out.
  std::uint32_t Next(const std::function<bool(std::uint32_t)>& inUse);

  // Remembers a call that timed out; forgets the oldest one at the bound.
  void RememberTimedOut(std::uint32_t id);
  // True, and forgotten, when `id` is a timed-out call: its late reply is discarded.
  bool TakeTimedOut(std::uint32_t id);
  bool IsTimedOut(std::uint32_t id) const { return index_.count(id) != 0; }

 private:
  std::uint32_t next_;
  const std::size_t capacity_;
  std::list<std::uint32_t> oldestFirst_;
  std::unordered_map<std::uint32_t, std::list<std::uint32_t>::iterator> index_;
};

}  // namespace vyr::proglibs::ipc2
