// The log sources of zorvane-logd: a replay skips what is not an entry with a clear message
// and keeps the good lines around it; the generator makes entries of every type.
#include "replay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "logjson.h"

namespace {

namespace zv = vyr::iface::zorvane;
using vyr::tools::LineReader;

// Plays the text as an input that is read in pieces: a call gives at most the size asked for, and
// 0 once the text is used up. The position sits behind a shared pointer because the lambda is not
// mutable and could not change a plain captured number; copies of the lambda also go on from the
// same place.
LineReader::ReadFunction FromText(std::string text) {
  auto pos = std::make_shared<std::size_t>(0);
  return [text = std::move(text), pos](char* buffer, std::size_t size) {
    // The position never passes the end, so the unsigned subtraction cannot wrap; at the end it
    // gives 0.
    const std::size_t n = std::min(size, text.size() - *pos);
    std::memcpy(buffer, text.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// The code goes into the JSON unescaped, so it must hold no quote or backslash.
std::string Good(const char* code) {
  return std::string(R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_MRE","error_code":")") +
         code + "\"}";
}

TEST(Replay, SkipsBadLinesWithTheirNumberAndReasonAndKeepsTheGoodOnes) {
  const std::string input =
      Good("A") + "\n" +  // 1
      "{bad json\n" +     // 2
      "\n" +              // 3 blank
      R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_NOPE","error_code":""})"
      "\n" +  // 4
      R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_PE","error_code":5})"
      "\n" +  // 5
      std::string(10 * 1024 * 1024, '{') +
      "\n" +                     // 6
      Good("B") + "\n" +         // 7
      "{\"x\\u001b[2J\":1}\n" +  // 8
      R"({"timestamp":"2026-12-23T10:32:45Z","type":"LOGTYPE_PE","error_code":"X","job_attributes":{"media_width":1e326}})"
      "\n" +      // 9
      Good("C");  // 10, no line end
  LineReader reader(FromText(input), vyr::tools::kMaxLineLength);
  std::vector<std::string> codes, log;
  const auto counts = vyr::tools::Replay(
      reader, "in.jsonl", [&](zv::LogMessage m) { codes.push_back(m.getErrorCode()); },
      [&](const std::string& line) { log.push_back(line); });

  EXPECT_EQ(codes, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(counts.accepted, 3u);
  EXPECT_EQ(counts.skipped, 6u);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].rfind("in.jsonl line 2: skipped: not JSON: parse error", 0), 0u) << log[0];
  EXPECT_EQ(
      log[1].rfind("in.jsonl line 4: skipped: type: unknown log type name \"LOGTYPE_NOPE\"", 0), 0u)
      << log[1];
  EXPECT_EQ(log[2], "in.jsonl line 5: skipped: error_code: expected a text, got number");
  EXPECT_EQ(log[3],
            "in.jsonl line 6: skipped: the line is 10485760 bytes long, longer than the limit of "
            "1048576 bytes");
  // What the line held is escaped: the message stays one line and cannot drive a terminal.
  EXPECT_EQ(log[4], "in.jsonl line 8: skipped: unknown field \"x\\x1b[2J\"");
  // 1e326 is well-formed JSON but larger than a double can hold, which ends near 1.8e308.
  EXPECT_EQ(log[5], "in.jsonl line 9: skipped: not JSON: number overflow parsing '1e326'");
}

TEST(Generator, MakesEntriesOfEveryTypeThatTheJsonFormCarries) {
  vyr::tools::Generator generator;
  std::set<int> types;
  int withAttributes = 0;
  for (int i = 0; i < 24; ++i) {
    const auto entry = generator.Next();
    types.insert(entry.getType());
    withAttributes += entry.hasJobAttributes();
    EXPECT_FALSE(entry.getErrorCode().empty());
    // The round trip through text must lose nothing, with or without job attributes.
    EXPECT_EQ(vyr::tools::ParseJsonLine(vyr::tools::ToJsonLine(entry)), entry);
  }
  EXPECT_EQ(types, (std::set<int>{0, 1, 2, 3, 4, 5}));
  // A third of the 24 entries carry job attributes, so both forms go through the round trip above.
  EXPECT_EQ(withAttributes, 8);
}

}  // namespace
