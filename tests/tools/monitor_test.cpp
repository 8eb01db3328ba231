// zorvane-monitor's parts in one process: the output modes, the filters, the words for a failed
// connection, the checked output and the printer that ties them together.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <sys/socket.h>
#endif
#if defined(_WIN32)
#include <io.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "connectfailure.h"
#include "entryfilter.h"
#include "entryformat.h"
#include "entryprinter.h"
#include "lineoutput.h"
#include "linequeue.h"
#include "logjson.h"
#include "stopsignal.h"
#include "textescape.h"
#include "timepoint.h"
#include "vyr/iface/datetime/datetime.h"

namespace {

namespace zv = vyr::iface::zorvane;
using vyr::iface::datetime::DateTime;
using vyr::tools::EntryPrinter;
using vyr::tools::LineOutput;
using vyr::tools::LineQueue;
using vyr::tools::OutputMode;

// An entry with the three fields given and nothing else, so the short form shows no message, MRI
// or job. The fixed time lets the tests compare whole lines.
zv::LogMessage Entry(zv::LogType type, const std::string& code) {
  zv::LogMessage m;
  m.setTimestamp(DateTime::FromParts(2026, 12, 23, 7, 35, 51, 110874));
  m.setType(type);
  m.setErrorCode(code);
  return m;
}

// An entry with every part the short form can show. Just four job attributes are set, and the
// expected lines list those four and none of the defaults.
zv::LogMessage FullEntry() {
  zv::LogMessage m = Entry(zv::LOGTYPE_PE, "PE-5012");
  m.setErrorMri("mri://engine/fuser");
  m.setErrorMessage("Fuser temperature out of range");
  zv::JobAttributes job;
  job.setMediaWidth(215900);
  job.setMediaName("Letter tabbed");
  job.setIsDuplex(true);
  job.setPunch("3-hole");
  m.setJobAttributes(job);
  return m;
}

TEST(EntryFormat, ShortFormShowsWhatIsPresentUncutAndEscaped) {
  zv::LogMessage bare = Entry(zv::LOGTYPE_EVENT, "EV-0001");
  zv::LogMessage hostile = Entry(zv::LOGTYPE_WAR, "W\x1b[2J");
  hostile.setErrorMessage("line\nbreak " + std::string(3000, 'x'));
  // 42 is no named type; the line must show the number in place of a name.
  zv::LogMessage unnamed = Entry(static_cast<zv::LogType>(42), "X");
  zv::LogMessage defaultJob = Entry(zv::LOGTYPE_MORPE, "M");
  // A job that is set but holds defaults differs from no job at all: this line ends in "job: (all
  // defaults)", while the bare entry's line ends after its code.
  defaultJob.setJobAttributes(zv::JobAttributes());
  struct Case {
    zv::LogMessage entry;
    bool colour;
    std::string line;
  };
  // The type is padded to five characters and followed by a blank, so "PE" has four blanks after
  // it and "EVENT" one. Colour wraps type and code and is reset before the message: bold red for
  // PE, yellow for WAR, none for EVENT.
  const Case cases[] = {
      {FullEntry(), false,
       "2026-12-23T07:35:51.110874Z PE    PE-5012 Fuser temperature out of range "
       "(mri://engine/fuser) job: media_width=215900 media_name=\"Letter tabbed\" "
       "is_duplex=true punch=3-hole"},
      {bare, false, "2026-12-23T07:35:51.110874Z EVENT EV-0001"},
      {hostile, false,
       "2026-12-23T07:35:51.110874Z WAR   W\\x1b[2J line\\nbreak " + std::string(3000, 'x')},
      {unnamed, false, "2026-12-23T07:35:51.110874Z 42    X"},
      {defaultJob, false, "2026-12-23T07:35:51.110874Z MORPE M job: (all defaults)"},
      {FullEntry(), true,
       "2026-12-23T07:35:51.110874Z \x1b[1;31mPE    PE-5012\x1b[0m Fuser temperature out of "
       "range (mri://engine/fuser) job: media_width=215900 media_name=\"Letter tabbed\" "
       "is_duplex=true punch=3-hole"},
      {Entry(zv::LOGTYPE_WAR, "W"), true, "2026-12-23T07:35:51.110874Z \x1b[33mWAR   W\x1b[0m"},
      {bare, true, "2026-12-23T07:35:51.110874Z EVENT EV-0001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vyr::tools::FormatEntry(c.entry, OutputMode::Short, c.colour), c.line);
  }
}

TEST(EntryFormat, NothingThatATerminalObeysIsLeftUnescaped) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // Valid UTF-8 passes, except the control characters U+0080 to U+009F, which some terminals obey:
  // c2 9b is escaped, while c2 a0, just past that range, stays. Bytes that form no valid character
  // are escaped one by one. The backslash is doubled so that a literal "\x1b" in a message cannot
  // be mistaken for an escaped byte. Some literals are split because C++ would read "\x9b2" as one
  // hex escape.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
      {"esc \x1b[2J del \x7f", "esc \\x1b[2J del \\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"csi \xc2\x9b"
       "2J nel \xc2\x85",
       "csi \\xc2\\x9b2J nel \\xc2\\x85"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      {"lone \x9b"
       "2J latin1 \xe9t\xe9",
       "lone \\x9b2J latin1 \\xe9t\\xe9"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(vyr::tools::EscapeForTerminal(c.text), c.shown);
  zv::LogMessage entry = Entry(zv::LOGTYPE_WAR, "W");
  entry.setErrorMessage(
      "\xc2\x9b"
      "31m");
  EXPECT_EQ(vyr::tools::FormatEntry(entry, OutputMode::Short, false),
            "2026-12-23T07:35:51.110874Z WAR   W \\xc2\\x9b31m");
  // The record form must escape the same bytes, as it too can be read on a terminal.
  EXPECT_NE(vyr::tools::FormatEntry(entry, OutputMode::Record, false).find("\\xc2\\x9b31m"),
            std::string::npos);
}

TEST(EntryFormat, RecordAndJsonFormsAreOneLineEach) {
  zv::LogMessage entry = FullEntry();
  entry.setErrorMessage("two\nlines");
  // Colour is asked for here and for JSON below, yet the record must begin with plain text and the
  // JSON must still parse: colour belongs to the short form.
  const auto record = vyr::tools::FormatEntry(entry, OutputMode::Record, true);
  EXPECT_EQ(record.rfind("LogMessage; timestamp=2026-12-23T07:35:51.110874Z; type=LOGTYPE_PE; ", 0),
            0u)
      << record;
  EXPECT_NE(record.find("error_message=two\\nlines"), std::string::npos) << record;
  const auto json = vyr::tools::FormatEntry(entry, OutputMode::Json, true);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // The round trip through the parser shows that the escaped line end and the job attributes come
  // back unchanged.
  EXPECT_EQ(vyr::tools::ParseJsonLine(json), entry);
  EXPECT_EQ(vyr::tools::OutputModeFromName("record"), OutputMode::Record);
  // Mode names are matched with their case, unlike the type names of the filter.
  EXPECT_FALSE(vyr::tools::OutputModeFromName("Short"));
}

TEST(EntryFilter, PassesByTypeAndCodePattern) {
  struct Case {
    std::vector<std::string> types;
    std::vector<std::string> codes;
    zv::LogType type;
    std::string code;
    bool passes;
  };
  // With no types and no patterns everything passes. Types given in one comma list or in several
  // calls add up, as do patterns; when both kinds are given, an entry must satisfy both, so MORPE
  // with code PE-5012 fails on its type. Type names may have blanks around them, any case and the
  // LOGTYPE_ prefix. In "PE-[]5]*" the set holds ']' and '5', so "PE-]1" passes with ']' from the
  // set and "1" for the star.
  const Case cases[] = {
      {{}, {}, zv::LOGTYPE_WAR, "W-1", true},
      {{"PE,MORPE"}, {}, zv::LOGTYPE_MORPE, "M-1", true},
      {{"PE,MORPE"}, {}, zv::LOGTYPE_MRE, "M-1", false},
      {{"LOGTYPE_WAR", " event "}, {}, zv::LOGTYPE_EVENT, "E", true},
      {{"war"}, {}, zv::LOGTYPE_WAR, "E", true},
      {{}, {"PE-5*"}, zv::LOGTYPE_PE, "PE-5012", true},
      {{}, {"PE-5*"}, zv::LOGTYPE_PE, "PE-4012", false},
      {{}, {"PE-5*", "MRE-44?0"}, zv::LOGTYPE_MRE, "MRE-4420", true},
      {{"PE"}, {"PE-5*"}, zv::LOGTYPE_MORPE, "PE-5012", false},
      {{"PE"}, {"PE-5*"}, zv::LOGTYPE_PE, "PE-5012", true},
      // A ']' first in a set belongs to it; an escaped '[' is an ordinary character.
      {{}, {"PE-[]5]*"}, zv::LOGTYPE_PE, "PE-]1", true},
      {{}, {"PE-[!]4]*"}, zv::LOGTYPE_PE, "PE-5012", true},
      {{}, {"\\[PE*"}, zv::LOGTYPE_PE, "[PE-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types) + " " + ::testing::PrintToString(c.codes) + " " +
                 c.code);
    vyr::tools::EntryFilter filter;
    for (const auto& t : c.types) filter.AddTypes(t);
    for (const auto& p : c.codes) filter.AddCodePattern(p);
    EXPECT_EQ(filter.Matches(Entry(c.type, c.code)), c.passes);
    EXPECT_EQ(filter.PassesAll(), c.types.empty() && c.codes.empty());
  }
  // An unknown name, an empty item after the comma, a prefix with no name and a wrong separator
  // each throw, so a mistyped option is reported instead of hiding entries.
  for (const char* bad : {"FATAL", "PE,", "LOGTYPE_", "PE;WAR"}) {
    vyr::tools::EntryFilter filter;
    EXPECT_THROW(filter.AddTypes(bad), std::invalid_argument) << bad;
  }
  // Patterns that cannot match as written are refused, not left to pass nothing.
  for (const char* bad : {"[", "PE-[5", "[]", "[!]", "PE\\", ""}) {
    // In "[]" and "[!]" the ']' is the first member of the set, so the set is never closed; "PE\"
    // ends in an escape with nothing to escape. A refused pattern must leave the filter as it was,
    // which PassesAll shows.
    vyr::tools::EntryFilter filter;
    EXPECT_THROW(filter.AddCodePattern(bad), std::invalid_argument) << bad;
    EXPECT_TRUE(filter.PassesAll()) << bad;
  }
}

TEST(ConnectFailure, SaysTheRealReasonInOneLine) {
  using vyr::iface::zorvane::ConnectFailure;
  struct Case {
    ConnectFailure failure;
    std::string where;  // the socket path the runtime tried; empty when it could make none
    std::string reason;
    std::string line;
  };
  const std::string at = "/run/x/ZORVANE";
  // None reads the same as NoService. DirectoryRefused has two wordings: a reason that begins with
  // "settings file" is told as a problem of that file, others as one of the directory.
  const Case cases[] = {
      {ConnectFailure::None, at, "", "no Zorvane service is running (socket directory /run/x)"},
      {ConnectFailure::NoService, at, "no service is published there (no socket)",
       "no Zorvane service is running (socket directory /run/x)"},
      {ConnectFailure::DirectoryRefused, "", "runtime directory \"rel\" is not an absolute path",
       "the socket directory is refused: runtime directory \"rel\" is not an absolute path"},
      {ConnectFailure::Refused, at, "the service refused this user (uid 7, gid 7)",
       "the Zorvane service in /run/x refused the connection (the service refused this user "
       "(uid 7, gid 7))"},
      {ConnectFailure::Other, at, "the socket cannot be reached by this user: permission denied",
       "cannot connect to the Zorvane service in /run/x: the socket cannot be reached by this "
       "user: permission denied"},
      {ConnectFailure::NotTrusted, at, "the service runs as uid 9; it is not trusted",
       "cannot connect to the Zorvane service in /run/x: the service runs as uid 9; it is not "
       "trusted"},
      {ConnectFailure::BadReply, at, "the service gave no answer to the version query",
       "cannot connect to the Zorvane service in /run/x: the service gave no answer to the "
       "version query"},
      // The directory the runtime looked in, from the path it tried, over the one given.
      {ConnectFailure::NoService, "/run/user/7/vyr-ipc/ZORVANE",
       "no service is published there (no socket)",
       "no Zorvane service is running (socket directory /run/user/7/vyr-ipc)"},
      {ConnectFailure::DirectoryRefused, "",
       "settings file \"/etc/z/ipc.conf\" (VYR_IPC_CONFIG): No such file or directory; it is not "
       "used",
       "cannot use the settings file \"/etc/z/ipc.conf\" (VYR_IPC_CONFIG): No such file or "
       "directory; it is not used"},
  };
  for (const auto& c : cases) {
    // The given directory differs from the tried one on purpose. For "/run/x/ZORVANE" the line
    // must name "/run/x", the path without its last part; a line with "/run/elsewhere" would show
    // that the wrong source was used.
    const std::string given = c.where.empty() ? "the runtime's default" : "/run/elsewhere";
    EXPECT_EQ(vyr::tools::DescribeConnectFailure(given, {nullptr, c.failure, c.where, c.reason}),
              c.line);
  }
}

// A pipe whose reader the test controls.
struct Pipe {
  // The read end is fds[0] and the write end fds[1]. LineOutput gets the bare number of the write
  // end, so the tests declare the Pipe first and it outlives the output.
  int fds[2] = {-1, -1};
#if defined(_WIN32)
  Pipe() { EXPECT_EQ(_pipe(fds, 4096, _O_BINARY), 0); }
#else
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
#endif
  ~Pipe() {
    CloseReader();
    close(fds[1]);
  }
  // Setting -1 makes a second call harmless: the destructor calls this again, and by then the
  // number could belong to another open file.
  void CloseReader() {
    if (fds[0] >= 0) close(fds[0]);
    fds[0] = -1;
  }
  std::string Read() {
    char buffer[4096];
    // One read: it blocks while the pipe is empty, then returns what is there, up to 4096 bytes,
    // which may be several lines or part of one. Empty means end of file or an error.
    const auto n = read(fds[0], buffer, sizeof buffer);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
};

// The signal setting belongs to the whole process, so it is saved before each test and put back
// after it, for tests elsewhere in the program.
class MonitorOutput : public ::testing::Test {
 protected:
#if !defined(_WIN32)  // Windows has no SIGPIPE: a write to a closed pipe fails by itself
  // Writes to a closed pipe fail with EPIPE instead of ending the test program.
  void SetUp() override { previous_ = signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { signal(SIGPIPE, previous_); }

  sighandler_t previous_ = SIG_DFL;
#endif
};

TEST_F(MonitorOutput, APipeIsWaitedForUntilItsReaderTookTheLineAndAClosedOneFails) {
  Pipe pipe;
  LineOutput out(pipe.fds[1]);
  vyr::tools::StopSignal stop;
  ASSERT_TRUE(out.WriteLine("first"));
  bool taken = false;
  // WaitUntilTaken blocks until the reader has emptied the pipe, so it runs on its own thread
  // while this one reads. `taken` needs no lock because it is read after the join.
  std::thread waiter([&] { taken = out.WaitUntilTaken(stop); });
  EXPECT_EQ(pipe.Read(), "first\n");
  waiter.join();
  EXPECT_TRUE(taken);

  // This write succeeds, as the line fits in the pipe. It is lost only when the reader closes
  // without taking it, and the wait is what finds that out; from then on the output has failed for
  // good and refuses "third".
  ASSERT_TRUE(out.WriteLine("second"));
  pipe.CloseReader();
  EXPECT_FALSE(out.WaitUntilTaken(stop));
  EXPECT_TRUE(out.Failed());
  EXPECT_EQ(out.Error(), "Broken pipe");
  EXPECT_FALSE(out.WriteLine("third"));
}

TEST_F(MonitorOutput, AFullDiskFailsTheFirstWriteAndNothingAfterIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no /dev/full to fill";
#else
  // /dev/full opens normally and fails each write with ENOSPC.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  LineOutput out(full);
  vyr::tools::StopSignal stop;
  EXPECT_TRUE(out.WaitUntilTaken(stop));  // not a pipe: nothing to wait for
  EXPECT_FALSE(out.WriteLine("lost"));
  EXPECT_EQ(out.Error(), "No space left on device");
  // A full disk and a departed reader are both failures, but callers can tell them apart.
  EXPECT_FALSE(out.ReaderGone());
  close(full);
#endif
}

TEST_F(MonitorOutput, PrinterFiltersBeforeCountingAndTellsOnceWhenDone) {
  Pipe pipe;
  LineOutput out(pipe.fds[1]);
  EntryPrinter::Settings settings;
  settings.mode = OutputMode::Json;
  settings.filter.AddTypes("PE");
  // Filter and count together show the order: W1 is passed over without being counted, so P1 and
  // P2 make up the count of two and P3 gets Ended. Were the count taken first, W1 and P1 would use
  // it up and P2 would be missing.
  settings.count = 2;
  int done = 0;
  EntryPrinter printer(out, std::move(settings), [&] { ++done; });
  const std::vector<zv::LogMessage> entries = {
      Entry(zv::LOGTYPE_WAR, "W1"), Entry(zv::LOGTYPE_PE, "P1"), Entry(zv::LOGTYPE_EVENT, "E1"),
      Entry(zv::LOGTYPE_PE, "P2"), Entry(zv::LOGTYPE_PE, "P3")};
  std::vector<EntryPrinter::Result> results;
  for (const auto& e : entries) results.push_back(printer.Print(e));
  using R = EntryPrinter::Result;
  EXPECT_EQ(results,
            (std::vector<R>{R::PassedOver, R::Printed, R::PassedOver, R::Printed, R::Ended}));
  // The callback ran at P2, and the later call with P3 did not run it again.
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(printer.Done());
  // Both lines are already in the pipe and fit in one read.
  EXPECT_EQ(pipe.Read(),
            vyr::tools::ToJsonLine(entries[1]) + "\n" + vyr::tools::ToJsonLine(entries[3]) + "\n");
}

TEST_F(MonitorOutput, PrinterWaitsForTheHeartbeatAndPrintsItWhateverTheFilter) {
  Pipe pipe;
  LineOutput out(pipe.fds[1]);
  EntryPrinter::Settings settings;
  settings.mode = OutputMode::Short;
  settings.filter.AddTypes("PE");
  // Nothing is printed until the heartbeat has come, not even an entry the filter would pass, such
  // as P0.
  settings.heartbeatFirst = true;
  settings.count = 2;
  EntryPrinter printer(out, std::move(settings), nullptr);
  using R = EntryPrinter::Result;
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P0")), R::PassedOver);  // before the heartbeat
  // The code alone does not make a heartbeat: with type WAR it is passed over, and the wait goes
  // on.
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_WAR, "LOGD-HEARTBEAT")), R::PassedOver);
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_EVENT, "LOGD-HEARTBEAT")), R::Printed);
  // Once the first heartbeat is printed, a later one is an ordinary entry, and the PE filter drops
  // it.
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_EVENT, "LOGD-HEARTBEAT")), R::PassedOver);
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P1")), R::Printed);
  EXPECT_EQ(pipe.Read(),
            "2026-12-23T07:35:51.110874Z EVENT LOGD-HEARTBEAT\n"
            "2026-12-23T07:35:51.110874Z PE    P1\n");
}

TEST_F(MonitorOutput, PrinterStopsAtTheFirstFailedWriteAndTellsIt) {
  Pipe pipe;
  LineOutput out(pipe.fds[1]);
  int done = 0;
  EntryPrinter printer(out, EntryPrinter::Settings{}, [&] { ++done; });
  using R = EntryPrinter::Result;
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P1")), R::Printed);
  pipe.CloseReader();
  // With no reader left the write fails at once, which runs the callback. P3 then gets the same
  // result without a second call.
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P2")), R::Failed);
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P3")), R::Failed);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(printer.Printed(), 1u);
  // Done means that the count was reached, so a failure must not set it.
  EXPECT_FALSE(printer.Done());
  printer.Stop();
  // Stop does not hide the failure: the result stays Failed and does not become Ended.
  EXPECT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P4")), R::Failed);
}

// The printing thread: every line that waits leaves in one write, in order (a datagram socket
// shows each write as one packet), and Finish writes what waits.
TEST_F(MonitorOutput, QueuedLinesLeaveTogetherInOneWriteAndInOrder) {
#if defined(_WIN32)
  GTEST_SKIP() << "a datagram socket pair shows the writes";
#else
  // SOCK_SEQPACKET keeps the border between writes, where a pipe or a stream socket would join
  // them.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  LineOutput out(fds[1]);
  LineQueue::Settings settings;
  settings.linger = std::chrono::hours(1);  // nothing leaves before Finish
  // 1 << 20 is 1 MiB. The hundred lines come to 790 bytes (ten of 7 and ninety of 8), so neither
  // limit can send them early or hold back the writer.
  settings.batch = settings.bound = 1 << 20;
  std::string expected;
  {
    LineQueue queue(out, settings, nullptr);
    for (int i = 0; i < 100; ++i) {
      const std::string line = "line " + std::to_string(i);
      ASSERT_TRUE(queue.WriteLine(line));
      expected += line + "\n";
    }
    EXPECT_TRUE(queue.Finish(nullptr));
    EXPECT_EQ(queue.Written(), 100u);
    // After Finish the queue takes no more lines.
    EXPECT_FALSE(queue.WriteLine("after the end"));
  }
  // The extra room matters: recv cuts a packet to the size of the buffer, so with an exact fit
  // surplus bytes would go unnoticed.
  std::string packet(expected.size() + 100, '\0');
  // MSG_DONTWAIT, because Finish has returned and the packet must be there already; a missing one
  // fails the test instead of blocking it.
  const auto n = recv(fds[0], packet.data(), packet.size(), MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  packet.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(packet, expected);
  EXPECT_LT(recv(fds[0], packet.data(), packet.size(), MSG_DONTWAIT), 0);  // no second write
  close(fds[0]);
  close(fds[1]);
#endif
}

// A durable registration (the service's LOGD-RESUME notice): the service takes a returned
// delivery as received for good, so from then on a delivery returns only once its line is
// written; before it, lines may wait in the queue.
TEST_F(MonitorOutput, AfterTheResumeNoticeADeliveryReturnsOnlyOnceItsLineIsWritten) {
#if defined(_WIN32)
  GTEST_SKIP() << "a datagram socket pair shows the writes";
#else
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  LineOutput out(fds[1]);
  LineQueue::Settings settings;
  settings.linger = std::chrono::hours(1);  // what waits would leave only at Finish
  settings.batch = settings.bound = 1 << 20;
  LineQueue queue(out, settings, nullptr);
  EntryPrinter printer(queue, EntryPrinter::Settings{}, nullptr);
  using R = EntryPrinter::Result;
  std::string packet(4096, '\0');
  ASSERT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P1")), R::Printed);
  // Before the notice Print returns while its line still waits in the queue, so the socket has
  // nothing to read.
  EXPECT_LT(recv(fds[0], packet.data(), packet.size(), MSG_DONTWAIT), 0);  // it waits
  zv::LogMessage resume = Entry(zv::LOGTYPE_EVENT, "LOGD-RESUME");
  resume.setErrorMri("mri://zorvane-logd/notice");
  resume.setErrorMessage("journal=00112233445566778899aabbccddeeff next=7");
  ASSERT_EQ(printer.Print(resume), R::Printed);
  ASSERT_EQ(printer.Print(Entry(zv::LOGTYPE_PE, "P2")), R::Printed);
  std::string arrived;
  // The lines may come in one packet or several, so all that has arrived is joined before the
  // checks. Nothing here waits: with a linger of an hour and no Finish yet, P2 can have arrived
  // only if Print held its return until the line was written.
  for (;;) {
    const auto n = recv(fds[0], packet.data(), packet.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    arrived.append(packet.data(), static_cast<std::size_t>(n));
  }
  EXPECT_NE(arrived.find("PE    P1\n"), std::string::npos) << arrived;
  EXPECT_NE(arrived.find("LOGD-RESUME"), std::string::npos) << arrived;
  // "PE    P2\n" is nine characters, and it must be the last line.
  EXPECT_EQ(arrived.substr(arrived.size() - 9), "PE    P2\n") << arrived;
  EXPECT_EQ(queue.Written(), 3u);
  EXPECT_TRUE(queue.Finish(nullptr));
  close(fds[0]);
  close(fds[1]);
#endif
}

// A line alone still leaves on its own, within the linger, without Finish.
TEST_F(MonitorOutput, AQueuedLineAloneLeavesWithinTheLinger) {
  Pipe pipe;
  LineOutput out(pipe.fds[1]);
  LineQueue queue(out, LineQueue::Settings{}, nullptr);
  ASSERT_TRUE(queue.WriteLine("alone"));
  EXPECT_EQ(pipe.Read(), "alone\n");  // a blocking read: it comes without any other line
  EXPECT_TRUE(queue.Finish(nullptr));
}

// The output's failure ends the queue: told once, on the printing thread; later lines refused;
// the lines counted are those the output took whole.
TEST_F(MonitorOutput, AQueueWhoseOutputFailsTellsOnceAndRefusesLaterLines) {
  // Both ways to fail run through the same steps. For the closed pipe one line gets out first, so
  // Written is 1; on the full disk none does, so it is 0.
  struct Case {
    const char* what;
    bool full;  // /dev/full, else a pipe whose reader left after the first line
    std::uint64_t written;
    const char* error;
  };
  const Case cases[] = {{"closed pipe", false, 1, "Broken pipe"},
                        {"full disk", true, 0, "No space left on device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe pipe;
#if defined(_WIN32)
    if (c.full) continue;  // Windows has no /dev/full
    const int fd = pipe.fds[1];
#else
    const int fd = c.full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : pipe.fds[1];
#endif
    ASSERT_GE(fd, 0);
    LineOutput out(fd);
    // Declared before the queue, because the printing thread raises it from the callback and the
    // queue must be destroyed first. The counter is atomic for the same reason: two threads use
    // it.
    vyr::tools::StopSignal told;
    std::atomic<int> failures{0};
    LineQueue queue(out, LineQueue::Settings{}, [&] {
      ++failures;
      told.Raise();
    });
    if (!c.full) {
      ASSERT_TRUE(queue.WriteLine("first"));
      // Reading the line before the reader closes makes sure that it was written, and so counted,
      // before the failure.
      EXPECT_EQ(pipe.Read(), "first\n");
      pipe.CloseReader();
    }
    // The result is ignored: the queue may take this line and fail only later, when its thread
    // writes it. Waiting for `told` makes the refusal below certain.
    queue.WriteLine("lost");
    ASSERT_TRUE(told.WaitFor(std::chrono::seconds(30)));
    EXPECT_FALSE(queue.WriteLine("refused"));
    EXPECT_FALSE(queue.Finish(nullptr));
    EXPECT_EQ(failures.load(), 1);
    EXPECT_EQ(queue.Written(), c.written);
    EXPECT_TRUE(out.Failed());
    EXPECT_EQ(out.Error(), c.error);
    // Neither the output nor the queue closes the descriptor; that of the pipe is closed by Pipe.
    if (c.full) close(fd);
  }
}

// A reader that does not keep up holds back the writers at the bound, and loses nothing.
TEST_F(MonitorOutput, AQueueHoldsBackItsWritersAtItsBoundAndLosesNothing) {
#if !defined(__linux__)
  GTEST_SKIP() << "sets the pipe's size";
#else
  Pipe pipe;
  // Linux pipes usually hold 64 KiB. Shrunk to a page of 4096 bytes and with the bound of 1024,
  // about a hundred lines of some 50 bytes fit before the writer must wait.
  ASSERT_GE(fcntl(pipe.fds[1], F_SETPIPE_SZ, 4096), 0);
  LineOutput out(pipe.fds[1]);
  LineQueue::Settings settings;
  settings.bound = 1024;
  settings.batch = 512;
  LineQueue queue(out, settings, nullptr);
  constexpr int kLines = 2000;  // about 100 KiB: far more than the pipe and the bound hold
  std::atomic<bool> allGiven{false};
  // A thread of its own, because WriteLine blocks at the bound. If a line were refused it would
  // return early and leave allGiven false, which the check after the join reports.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      if (!queue.WriteLine("line " + std::to_string(i) + std::string(40, '.'))) return;
    }
    allGiven = true;
  });
  // Time for the writer to fill pipe and queue. A slow machine cannot make the next check fail
  // wrongly, since a writer that is behind has not given all its lines either.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(allGiven.load());  // with nobody reading, the bound holds it back
  std::string got;
  std::string expected;
  for (int i = 0; i < kLines; ++i)
    expected += "line " + std::to_string(i) + std::string(40, '.') + "\n";
  // The reading must come before the join: the writer ends only when room is made for its last
  // lines. The loop runs until all 98890 bytes are in, as each read brings 4096 at most.
  while (got.size() < expected.size()) {
    const std::string chunk = pipe.Read();
    if (chunk.empty()) break;
    got += chunk;
  }
  writer.join();
  EXPECT_TRUE(allGiven.load());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(queue.Finish(nullptr));
  EXPECT_EQ(queue.Written(), static_cast<std::uint64_t>(kLines));
#endif
}

// The times of --since and --until, with "now" fixed at 2026-12-23T10:32:45.5Z.
TEST(TimePoint, ReadsTheFormsPeopleUseWithJournalctl) {
  // Builds a time in December 2026 as a count of microseconds, the unit that ParseTimePoint takes
  // and returns.
  const auto at = [](int d, int h, int m, int s, int us = 0) {
    return DateTime::FromParts(2026, 12, d, h, m, s, us).Microseconds();
  };
  const std::int64_t now = at(23, 10, 32, 45, 500000);
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  // A time without "Z" gives the same result as with it, and missing parts are zero. Day words
  // mean midnight of that day, while offsets count from `now` itself: "-1h" is 09:32:45.5, not a
  // full hour. A bare number is in seconds, so "-90" is 90000000 microseconds back. A year as
  // unit, a unit without a number, month 13, unknown words and the empty text give nullopt.
  const Case cases[] = {
      {"2026-12-23T07:35:51.110874Z", at(23, 7, 35, 51, 110874)},
      {"2026-12-23T07:35:51", at(23, 7, 35, 51)},
      {"2026-12-23 07:35", at(23, 7, 35, 0)},
      {"2026-12-23", at(23, 0, 0, 0)},
      {"now", now},
      {"today", at(23, 0, 0, 0)},
      {"yesterday", at(22, 0, 0, 0)},
      {"tomorrow", at(24, 0, 0, 0)},
      {"-1h", now - 3600000000LL},
      {"-30min", now - 1800000000LL},
      {"+2d", now + 2 * 86400000000LL},
      {"-90", now - 90000000LL},
      {"-1y", std::nullopt},
      {"-h", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"teatime", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vyr::tools::ParseTimePoint(c.text, now), c.expected);
  }
}

}  // namespace
