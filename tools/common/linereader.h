// LineReader: splits a byte source into lines with a bound on their length, so that one
// enormous line is measured and skipped instead of being buffered without limit.
//
// A line ends at "\n"; a "\r" before it is dropped, and a last line without a line end still
// counts. A line longer than the bound comes back with `tooLong` set, its length counted and its
// text empty; the reader keeps at most the bound (plus one read chunk) in memory.
//
// Threading: one thread uses a reader. It owns its read function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vyr::tools {

// The longest line that zorvane-logd accepts: 1 MiB.
inline constexpr std::size_t kMaxLineLength = 1024 * 1024;

class LineReader {
 public:
  struct Line {
    std::uint64_t number = 0;  // 1 for the first line
    std::string text;          // empty when tooLong
    std::size_t length = 0;    // bytes before the line end
    bool tooLong = false;
  };

  // Fills up to `size` bytes at `buffer` and gives how many; 0 at the end of the source.
  using ReadFunction = std::function<std::size_t(char* buffer, std::size_t size)>;

  LineReader(ReadFunction read, std::size_t maxLength);

  // The next line, or nothing at the end of the source.
  std::optional<Line> Next();

 private:
  bool Fill();

  ReadFunction read_;
  std::size_t maxLength_;
  std::vector<char> chunk_;
  std::size_t chunkPos_ = 0;
  std::size_t chunkEnd_ = 0;
  std::uint64_t lineNumber_ = 0;
  bool atEnd_ = false;
};

}  // namespace vyr::tools
