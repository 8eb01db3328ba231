// LineQueue: the monitor's printing thread. The lines of the deliveries wait in a bounded buffer,
// and the thread writes all that wait with one write to the output, so that while entries pour
// in a line costs neither a system call nor a wake-up of its own.
//
// The thread is woken when the buffer goes from empty to holding a line; it then lingers for more
// (at most `linger`, or until `batch` bytes wait), so that a burst leaves in few writes while a
// line alone still reaches the output within `linger`. WriteLine waits while `bound` bytes wait:
// the output's pace holds back the deliveries, as a blocking write does (the service then drops
// for this client what its queue cannot hold).
//
// The output's first failure ends the writing (LineOutput keeps it): the lines still waiting are
// dropped, WriteLine gives false from then on, and `failed` runs once, on the printing thread.
// Written() counts the lines that the output took whole. After WriteThrough (a durable
// registration) each WriteLine waits until its line is written, and nothing lingers.
//
// Threading: WriteLine from any thread; lines leave in the order WriteLine took them. Finish
// from one thread. The destructor ends the thread without waiting for the output: a thread held
// in a write to a reader that reads nothing is left to end with the process. It does not own the
// output, which must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "lineoutput.h"
#include "linesink.h"
#include "stopsignal.h"

namespace vyr::tools {

class LineQueue final : public LineSink {
 public:
  struct Settings {
    std::size_t bound = 256 * 1024;  // bytes waiting, beyond which WriteLine waits
    std::size_t batch = 16 * 1024;   // bytes waiting that end the lingering at once
    std::chrono::microseconds linger{1000};
  };

  LineQueue(LineOutput& out, Settings settings, std::function<void()> failed);
  ~LineQueue() override;
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  bool WriteLine(std::string_view line) override;
  void WriteThrough() override;

  // Writes what waits and ends the thread: true once all is written; false when the output
  // failed, `stop` (when given) is raised, or `limit` passed first: what still waits is then
  // left. Lines given afterwards are refused.
  bool Finish(const StopSignal* stop,
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

  std::uint64_t Written() const;

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace vyr::tools
