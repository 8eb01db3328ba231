/*
 * Cuts the bytes of a read function into lines. Next searches the current chunk for a line end,
 * collects what stands before it and calls Fill when the chunk is used up. The chunk and the
 * position in it outlive the call, so bytes behind one line end begin the next line. Once the
 * source has given 0, it isn't read again.
 */
#include "linereader.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace vyr::tools {
namespace {
constexpr std::size_t kChunkSize = 64 * 1024;
}  // namespace

LineReader::LineReader(ReadFunction read, std::size_t maxLength)
    : read_(std::move(read)), maxLength_(maxLength), chunk_(kChunkSize) {}

bool LineReader::Fill() {
  if (atEnd_) return false;
  chunkPos_ = 0;
  chunkEnd_ = read_(chunk_.data(), chunk_.size());
  if (chunkEnd_ == 0) atEnd_ = true;
  return chunkEnd_ > 0;
}

std::optional<LineReader::Line> LineReader::Next() {
  Line line;
  bool sawAnything = false;
  for (;;) {
    if (chunkPos_ == chunkEnd_ && !Fill()) break;
    sawAnything = true;
    const char* begin = chunk_.data() + chunkPos_;
    const std::size_t available = chunkEnd_ - chunkPos_;
    const void* newline = std::memchr(begin, '\n', available);
    const std::size_t take =
        newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin) : available;
    line.length += take;
    if (!line.tooLong) {
      // One byte over the bound is kept so that a "\r" before the line end can still be dropped.
      if (line.length > maxLength_ + 1) {
        line.tooLong = true;
        line.text.clear();
        line.text.shrink_to_fit();
      } else {
        line.text.append(begin, take);
      }
    }
    chunkPos_ += take;
    if (newline) {
      ++chunkPos_;  // the line end
      break;
    }
  }
  // An empty line has length 0 too; this flag tells it from the end of the source.
  if (!sawAnything) return std::nullopt;
  ++lineNumber_;
  line.number = lineNumber_;
  if (!line.tooLong && !line.text.empty() && line.text.back() == '\r') {
    line.text.pop_back();
    --line.length;
  }
  // With a bound of 4, "abcd\r" has shrunk to 4 and passes, while "abcde" still counts 5 and is
  // refused here.
  if (!line.tooLong && line.length > maxLength_) {
    line.tooLong = true;
    line.text.clear();
  }
  return line;
}

}  // namespace vyr::tools
