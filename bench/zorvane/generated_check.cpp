// Checks that a file of JSON lines holds zorvane-logd's generated entries from the first one on,
// each in its place: line N is the generator's entry N (everything but the time stamp), and the
// time stamps never go back. bench/tools/monitor_bench.sh runs it on what a monitor printed.
//
//   zorvane_generated_check FILE COUNT
//
// Prints one line: how many entries were in their place, or the first line that is not (what
// it holds and what was due there). Exit code 0 when the file holds exactly COUNT entries, each
// in its place; 1 otherwise; 2 for wrong arguments or a file that cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "logjson.h"
#include "replay.h"

namespace zv = vyr::iface::zorvane;

int main(int argc, char** argv) {
  char* end = nullptr;
  const unsigned long long count = argc == 3 ? std::strtoull(argv[2], &end, 10) : 0;
  if (argc != 3 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "usage: zorvane_generated_check FILE COUNT\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "zorvane_generated_check: cannot read %s\n", argv[1]);
    return 2;
  }
  vyr::tools::Generator generator;
  std::string line;
  std::uint64_t n = 0;
  std::int64_t last = 0;
  while (std::getline(in, line)) {
    zv::LogMessage got;
    try {
      got = vyr::tools::ParseJsonLine(line);
    } catch (const std::exception& e) {
      std::printf("line %llu is no entry (%s): %s\n", static_cast<unsigned long long>(n + 1),
                  e.what(), line.c_str());
      return 1;
    }
    zv::LogMessage due = generator.Next();
    due.setTimestamp(got.getTimestamp());
    const std::int64_t at = got.getTimestamp().Microseconds();
    if (!(got == due) || at < last) {
      std::printf("line %llu is out of place: %s\n  due there: %s%s\n",
                  static_cast<unsigned long long>(n + 1), line.c_str(),
                  vyr::tools::ToJsonLine(due).c_str(),
                  at < last ? " (its time stamp goes back)" : "");
      return 1;
    }
    last = at;
    ++n;
  }
  if (n != count) {
    std::printf("%llu entries in their place, but %llu were due\n",
                static_cast<unsigned long long>(n), count);
    return 1;
  }
  std::printf("%llu entries, each in its place\n", static_cast<unsigned long long>(n));
  return 0;
}
