// The line reader against a plain split of the same text: the same lines in the same order,
// numbered from 1, a "\r" before the line end dropped, and a line longer than the bound given
// back as too long with its length and no text, whatever sizes the reads come in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "linereader.h"

namespace {

struct Expected {
  std::string text;
  bool endedWithReturn;
};

// The lines of `text`: split at "\n", a last line without a line end included.
std::vector<Expected> Split(std::string_view text) {
  std::vector<Expected> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    lines.push_back({std::move(line), cr});
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t bound = std::size_t{data[0]} + 1;
  std::uint32_t state = data[1] * 2654435761u + 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  std::size_t at = 0;
  vyr::tools::LineReader reader(
      [&](char* buffer, std::size_t room) -> std::size_t {
        // Reads of 1 to 97 bytes, as a pipe might give them.
        state = state * 1103515245u + 12345u;
        const std::size_t n = std::min({room, text.size() - at, std::size_t{1 + (state >> 16) % 97}});
        std::copy_n(text.data() + at, n, buffer);
        at += n;
        return n;
      },
      bound);

  const auto expected = Split(text);
  std::uint64_t number = 0;
  while (const auto line = reader.Next()) {
    FUZZ_CHECK(number < expected.size());
    const Expected& e = expected[number];
    FUZZ_CHECK(line->number == ++number);
    FUZZ_CHECK(line->tooLong == (e.text.size() > bound));
    if (line->tooLong) {
      FUZZ_CHECK(line->text.empty());
      // The length of a line cut off counts its bytes before the line end; a "\r" among them
      // may be counted too, since it is not kept to be dropped.
      FUZZ_CHECK(line->length == e.text.size() ||
                 (e.endedWithReturn && line->length == e.text.size() + 1));
    } else {
      FUZZ_CHECK(line->text == e.text);
      FUZZ_CHECK(line->length == e.text.size());
    }
  }
  FUZZ_CHECK(number == expected.size());
  FUZZ_CHECK(!reader.Next());
  return 0;
}
