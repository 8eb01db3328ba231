// Bounded line reading: how lines are split and how a line over the bound is measured and
// skipped without being kept.
#include "linereader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using vyr::tools::LineReader;

// A read function over `text` that gives at most `step` bytes per call.
LineReader::ReadFunction FromText(std::string text, std::size_t step) {
  // Shared, so a copy of the function goes on where the other stopped, and the lambda can advance
  // it without being mutable.
  auto pos = std::make_shared<std::size_t>(0);
  return [text = std::move(text), step, pos](char* buffer, std::size_t size) {
    // The smallest of buffer, step and rest. At the end of the text this is 0, which tells the
    // reader that the input is over.
    const std::size_t n = std::min({size, step, text.size() - *pos});
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

struct Seen {
  std::uint64_t number;
  std::string text;
  std::size_t length;
  bool tooLong;
  // Lets EXPECT_EQ compare whole vectors of lines.
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> ReadAll(const std::string& text, std::size_t step, std::size_t maxLength) {
  LineReader reader(FromText(text, step), maxLength);
  std::vector<Seen> out;
  while (auto line = reader.Next()) {
    out.push_back({line->number, line->text, line->length, line->tooLong});
  }
  return out;
}

TEST(LineReader, SplitsLinesWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Seen> lines;
  };
  const Case cases[] = {
      {"empty input", "", {}},
      {"one line", "abc\n", {{1, "abc", 3, false}}},
      {"last line without end", "a\nbc", {{1, "a", 1, false}, {2, "bc", 2, false}}},
      {"blank lines count", "\n\nx\n", {{1, "", 0, false}, {2, "", 0, false}, {3, "x", 1, false}}},
      {"CR LF", "a\r\nb\r\n", {{1, "a", 1, false}, {2, "b", 1, false}}},
      {"zero byte kept", std::string("a\0b\n", 4), {{1, std::string("a\0b", 3), 3, false}}},
      {"at the bound", "12345678\n", {{1, "12345678", 8, false}}},
      {"at the bound with CR", "12345678\r\n", {{1, "12345678", 8, false}}},
      {"over the bound", "123456789\nok\n", {{1, "", 9, true}, {2, "ok", 2, false}}},
      {"over the bound at the end", "ok\n1234567890abc", {{1, "ok", 2, false}, {2, "", 13, true}}},
  };
  for (const auto& c : cases) {
    // Step 1 separates CR from LF, step 3 cuts within lines, and the last gives the whole text in
    // one read.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1 << 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      // With the bound at 8, "12345678\r\n" still fits because the CR is not counted; nine
      // characters are too long and leave only their length.
      EXPECT_EQ(ReadAll(c.text, step, 8), c.lines);
    }
  }
}

TEST(LineReader, MeasuresATenMegabyteLineWithoutKeepingIt) {
  // The long line takes about 160 reads of 65536 bytes.
  std::string text = "first\n" + std::string(10 * 1024 * 1024, 'x') + "\nlast\n";
  LineReader reader(FromText(std::move(text), 1 << 16), vyr::tools::kMaxLineLength);
  EXPECT_EQ(reader.Next()->text, "first");
  const auto big = reader.Next();
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->tooLong);
  EXPECT_EQ(big->length, 10u * 1024 * 1024);
  EXPECT_TRUE(big->text.empty());
  // An empty string may still own a large buffer, so the capacity is checked too: at most the
  // bound plus one read.
  EXPECT_LE(big->text.capacity(), vyr::tools::kMaxLineLength + (1 << 16));
  const auto last = reader.Next();
  ASSERT_TRUE(last);
  // The skipped line keeps its number, so the one after it is 3.
  EXPECT_EQ(last->number, 3u);
  EXPECT_EQ(last->text, "last");
  EXPECT_FALSE(reader.Next());
}

}  // namespace
