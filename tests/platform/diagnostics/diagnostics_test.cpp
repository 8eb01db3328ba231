/*
 * Checks how reports and traces travel from the C-style calls to a sink: a message call makes a
 * handle, a log call adds the place and component, and the installed sink gets the finished
 * record. Tests with a RecordingSink see what the library passes on; those without one capture the
 * default output on standard error, two of them in a forked child to watch the program end. The
 * sink and the trace level are shared by the whole process, so a test has to put back what it
 * changes. The default output also remembers places between tests, so each test that writes to it
 * uses file names of its own.
 */
#include "vyr/diagnostics/diagnostics.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "recording_sink.h"
#include "vyr/diagnostics/repeatlimitedsink.h"
#include "vyr/diagnostics/sink.h"

namespace {

using vyr::diagnostics::Kind;
using vyr::testing::RecordingSink;

// Follows one report through both calls. Severity, code and message come from the first, the place
// and component from the second, and the handle joins them.
TEST(Diagnostics, ReportCarriesFormatArgumentsAndLocation) {
  RecordingSink sink;
  qor_handle h = qor_sds_fatal(1, 11504, "Value is not a LogType: %s", "bogus");
  qor_sds_log("src/x.cpp", 42, "ns::Fn", "ZORVANE", h);

  const auto reports = sink.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // The unfilled format is kept beside the finished text, so reports can be matched by kind
  // whatever their arguments are.
  EXPECT_EQ(reports[0].format, "Value is not a LogType: %s");
  EXPECT_EQ(reports[0].text, "Value is not a LogType: bogus");
  EXPECT_EQ(reports[0].severity, 1);
  EXPECT_EQ(reports[0].code, 11504);
  EXPECT_EQ(reports[0].file, "src/x.cpp");
  EXPECT_EQ(reports[0].line, 42);
  EXPECT_EQ(reports[0].function, "ns::Fn");
  EXPECT_EQ(reports[0].component, "ZORVANE");
}

// The message is empty after formatting, yet the record is still made: a trace may say no more
// than where it was.
TEST(Diagnostics, TraceIsRecordedAsTrace) {
  RecordingSink sink;
  qor_trc_log("f.cpp", 7, "ns::Connect", "ZORVANE", qor_trc_msg("%s", ""));
  const auto all = sink.All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].kind, Kind::Trace);
  EXPECT_EQ(all[0].function, "ns::Connect");
}

// Both log calls have to accept a null handle and drop it. All() is asked because it holds traces
// as well as reports.
TEST(Diagnostics, NullHandleRecordsNothing) {
  RecordingSink sink;
  qor_sds_log("f.cpp", 1, "f", "ZORVANE", nullptr);
  qor_trc_log("f.cpp", 1, "f", "ZORVANE", nullptr);
  EXPECT_TRUE(sink.All().empty());
}

// The inner sink replaces the outer one until its block ends. That the outer sink holds only
// "outer" shows both that the inner report was not passed on and that the outer sink was put back.
TEST(Diagnostics, ScopedSinksNestAndRestore) {
  RecordingSink outer;
  {
    RecordingSink inner;
    qor_sds_log("f.cpp", 1, "f", "C", qor_sds_fatal(1, 1, "inner"));
    EXPECT_EQ(inner.Reports().size(), 1u);
  }
  qor_sds_log("f.cpp", 1, "f", "C", qor_sds_fatal(1, 1, "outer"));
  const auto reports = outer.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].text, "outer");
}

// A level enables itself and those below it: with 2 set, 1 and 2 are on and 3 is off; with 0 set,
// 1 and 2 are off.
TEST(Diagnostics, TraceLevelGatesLevels) {
  vyr::diagnostics::SetTraceLevel(0);
  EXPECT_EQ(trace_enabled(1), 0);
  EXPECT_EQ(trace_enabled(2), 0);
  vyr::diagnostics::SetTraceLevel(2);
  EXPECT_NE(trace_enabled(1), 0);
  EXPECT_NE(trace_enabled(2), 0);
  EXPECT_EQ(trace_enabled(3), 0);
  // The level outlives the test, so it is set back to 0 for those that run after it.
  vyr::diagnostics::SetTraceLevel(0);
}

// A backslash is doubled as well, because otherwise a newline escaped as \n could not be told from
// a backslash and an n that were in the text.
TEST(Diagnostics, EscapingKeepsOneLine) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"\xc3\xa9", "\xc3\xa9"},  // bytes of 128 and more stay as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(vyr::diagnostics::EscapeForLine(c.in), c.out);
  }
}

// Runs without a sink of its own, so the report reaches the default output. The newline in the
// argument must come out escaped, or one report could pass for two lines of the log.
TEST(Diagnostics, DefaultSinkWritesOneEscapedLineToStderr) {
  testing::internal::CaptureStderr();
  qor_sds_log("dir/zorvane_tostring.cpp", 12, "vyr::iface::zorvane::FromString", "ZORVANE",
              qor_sds_fatal(1, 11504, "Value is not a LogType: %s", "evil\ninjected"));
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.empty());
  // The first newline found is also the last character, so the line is complete and is the only
  // one.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  // Of the path "dir/zorvane_tostring.cpp" only the file name is written, and "1/11504" is
  // severity and code.
  EXPECT_NE(out.find(" ZORVANE error 1/11504 zorvane_tostring.cpp:12 "
                     "vyr::iface::zorvane::FromString: Value is not a LogType: evil\\ninjected"),
            std::string::npos)
      << out;
  // Index 4 is the dash after the four-digit year.
  EXPECT_EQ(out[4], '-');  // begins with the ISO-8601 time
  EXPECT_NE(out.find("Z "), std::string::npos);
}

// A loop that fails at one place wrote one line per failure (two million lines in 9 s).
TEST(Diagnostics, DefaultSinkWritesAFloodFromOnePlaceOnceButEveryPlace) {
  testing::internal::CaptureStderr();
  // The text differs each time, so it is the place, flood.cpp:7, that must be recognised as
  // repeating, not the message.
  for (int i = 0; i < 1000; ++i) {
    qor_sds_log("flood.cpp", 7, "ns::Call", "ZORVANE", qor_sds_fatal(1, 11504, "lost %d", i));
  }
  qor_sds_log("flood.cpp", 8, "ns::Other", "ZORVANE", qor_sds_fatal(1, 11504, "other"));
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_NE(out.find("flood.cpp:7 ns::Call: lost 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("flood.cpp:8 ns::Other: other\n"), std::string::npos) << out;
}

// The count of reports left out is still open when the program stops, so the library has to write
// it during its static destruction. Only a process that really ends can show that, hence the
// child, with its standard error led into a pipe.
TEST(Diagnostics, DefaultSinkWritesTheCountLeftOutWhenTheProgramEnds) {
#if defined(_WIN32)
  GTEST_SKIP() << "the test forks a child to see what the library writes as it ends; Windows "
                  "has no fork";
#else
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    // The first report is written, the other 99 are only counted.
    for (int i = 0; i < 100; ++i) {
      qor_sds_log("exit.cpp", 3, "ns::Call", "ZORVANE", qor_sds_fatal(1, 11504, "lost %d", i));
    }
    std::exit(0);  // runs the library's static destructors
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  // read returns 0 only once every write end is closed. The parent has therefore closed its own
  // copy first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  // Waits only after reading to the end: a child blocked on a full pipe could not exit, and the
  // two would wait for each other.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Counts of other tests' places may come too (the child inherits the sink's state).
  std::size_t lines = 0;
  // Moves one character past each match, so every line from this place is counted once.
  for (std::size_t at = 0; (at = out.find("exit.cpp:3 ", at)) != std::string::npos; ++at) ++lines;
  // One line for the first report and one for the count.
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_NE(out.find("exit.cpp:3 ns::Call: lost 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("ns::Call: lost 99 (the last of 99 from here left out"), std::string::npos)
      << out;
#endif
}

// A sink whose Write never returns: a thread inside it holds the library's sink lock for good,
// as a thread stopped inside a Write does while the program ends.
class StuckSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record&) override {
    // Set before the endless sleep, so whoever sees it knows that the thread is inside Write and
    // will not leave it.
    entered.store(true);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Atomic because the detached thread sets it while the main thread polls it.
  std::atomic<bool> entered{false};
};

// Ending must not wait for a lock that will never be released. The child sets up just that state
// and exits; the parent polls it with a time limit, so that a hang becomes a failed test and not a
// stuck run.
TEST(Diagnostics, TheProgramEndsWhileAnotherThreadIsStuckInsideAWrite) {
#if defined(_WIN32)
  GTEST_SKIP() << "the test forks a child that must end; Windows has no fork";
#else
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(2);  // the default output writes nowhere
    // The default output exists and has a count open, so its end has something to do.
    for (int i = 0; i < 3; ++i) {
      // Three reports from one place: one is written and two are counted, and that count is still
      // open at exit.
      qor_sds_log("stuck.cpp", 1, "ns::Call", "ZORVANE", qor_sds_fatal(1, 1, "first %d", i));
    }
    auto* stuck = new StuckSink;                    // never freed: the thread stays inside it
    new vyr::diagnostics::ScopedSink(*stuck);       // never ended
    // Detached because destroying a joinable std::thread calls std::terminate, and a join would
    // never return.
    std::thread([] {
      qor_sds_log("stuck.cpp", 2, "ns::Call", "ZORVANE", qor_sds_fatal(1, 1, "stuck"));
    }).detach();
    while (!stuck->entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);  // runs the library's static destructors
  }
  ASSERT_GT(child, 0);
  // A hang is for good; the bound only ends the test.
  int status = 0;
  pid_t ended = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs. 2000 rounds of 10 ms make the 20 s
  // named in the message below.
  for (int i = 0; i < 2000 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_EQ(ended, child) << "the program did not end within 20 s";
  // The child must also end normally: one killed by a signal, as after an abort, has ended too but
  // fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
#endif
}

// The limit on repeats belongs to the default output alone. An installed sink gets all 100 reports
// from the same place and can limit them itself with RepeatLimitedSink.
TEST(Diagnostics, AProgramsOwnSinkSeesEveryReport) {
  RecordingSink sink;
  for (int i = 0; i < 100; ++i) {
    qor_sds_log("own.cpp", 1, "ns::Call", "ZORVANE", qor_sds_fatal(1, 11504, "lost"));
  }
  EXPECT_EQ(sink.Reports().size(), 100u);
}

// What a sink is given, for a sink that is not installed.
class Collector final : public vyr::diagnostics::Sink {
 public:
  // Copies the record, so it can still be examined after the call has returned.
  void Write(const vyr::diagnostics::Record& record) override { records.push_back(record); }
  std::vector<vyr::diagnostics::Record> records;
};

// Sets only the place and the text; the kind keeps its default, which the limit applies to. A test
// that wants a trace sets it afterwards.
vyr::diagnostics::Record ReportAt(int line, const std::string& text) {
  vyr::diagnostics::Record r;
  r.file = "f.cpp";
  r.line = line;
  r.text = text;
  return r;
}

// The inner block ends the limiting sink while the collector lives on, so that what its destructor
// writes can be examined.
TEST(RepeatLimitedSink, PassesAFloodOnOnceAndItsCountWhenItEnds) {
  Collector next;
  {
    vyr::diagnostics::RepeatLimitedSink limited(next, std::chrono::seconds(10));
    for (int i = 0; i < 100; ++i) limited.Write(ReportAt(1, "lost " + std::to_string(i)));
    limited.Write(ReportAt(2, "other"));
    vyr::diagnostics::Record trace = ReportAt(1, "trace");
    trace.kind = Kind::Trace;
    limited.Write(trace);
    limited.Write(trace);
    // "lost 0", "other" and the two traces; the 99 repeats are not among them.
    ASSERT_EQ(next.records.size(), 4u);
    EXPECT_EQ(next.records[0].text, "lost 0");
    EXPECT_EQ(next.records[1].text, "other");
    EXPECT_EQ(next.records[3].kind, Kind::Trace);
  }
  ASSERT_EQ(next.records.size(), 5u);
  EXPECT_EQ(next.records[4].text,
            "lost 99 (the last of 99 from here left out since the last one written)");
  EXPECT_EQ(next.records[4].line, 1);
}

TEST(RepeatLimitedSink, AZeroIntervalPassesEveryReport) {
  Collector next;
  // Declared after the collector and so destroyed before it, which matters because its destructor
  // may still write there.
  vyr::diagnostics::RepeatLimitedSink limited(next, std::chrono::seconds(0));
  for (int i = 0; i < 10; ++i) limited.Write(ReportAt(1, "x"));
  EXPECT_EQ(next.records.size(), 10u);
}

}  // namespace
