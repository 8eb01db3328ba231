// zorvane-logd: a Zorvane service that hands the entries of a log source to every monitor
// client that registers with it. The help text below says what it does.
#if !defined(_WIN32)
#include "metricsserver.h"
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "commandline.h"
#include "duration.h"
#include "fdreader.h"
#include "durableclients.h"
#include "fileio.h"
#include "journal.h"
#include "linereader.h"
#include "logservice.h"
#include "logwriter.h"
#include "metricsfile.h"
#include "notify.h"
#include "observation.h"
#include "readiness.h"
#include "reloadsignal.h"
#include "replay.h"
#include "stopsignal.h"
#include "version.h"
#include "vyr/diagnostics/repeatlimitedsink.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetime.h"
#include "words.h"

namespace {

namespace zv = vyr::iface::zorvane;
namespace tools = vyr::tools;

constexpr const char* kDescription =
    "A Zorvane service: publishes itself, delivers every entry of its source to each registered\n"
    "monitor client, and keeps the controller errors for getNextControllerError. SIGINT or\n"
    "SIGTERM withdraws the service and ends the program with exit code 0; SIGHUP reloads.\n";

// The marker @CONFIG@ is filled in by DefineOptions. Several figures in this text repeat values
// set in the code, such as the 256MiB default in Options, the 3 seconds given to Shutdown and the
// 5 seconds of kMetricsFileInterval in main; text and code have to change together.
constexpr const char* kFooter = R"(Source (one of --replay, --generate):
  --replay reads one LogMessage per line as JSON ("-": standard input); see below. A line
  that is not an entry is skipped with a message naming its line number and the reason (blank
  lines are passed over); a line longer than 1 MiB (1048576 bytes) is measured and skipped
  without being kept in memory. After the last line the service goes on serving until it is
  stopped. --generate makes plausible entries of every type, RATE per second (5, 0.5...).

Delivery: each client has a bounded queue (--client-queue) and up to --client-window entries on
their way to it at once, pipelined: the next entry is sent before the previous one's reply
came, in order. No client holds a thread: a slow or stopped one holds only its window and its
queue, and never holds up the others; when its queue is full, further entries for it are
dropped and counted. The start of such a stretch is logged, and its end, once the queue has
drained to half, with the number dropped; at most one such pair per client every 5 seconds,
the drops of the stretches between counted in the next. A client whose connection is lost is
dropped, with what it received and missed logged. When the service stops, the clients get up
to 3 seconds in all to receive what is queued for them; what is left then is counted as
dropped. For a durable client that includes what the journal holds for it beyond its queue;
what it has not acknowledged by then comes first at its next registration.

Journal: every accepted entry is written to the journal before any client receives it, with a
sequence number that grows by one and is never given twice, in a journal whose id (32 hex
digits) is made when it is created; so (journal id, seq) names an entry for good, and
zorvane-monitor shows the history (-n, --since, --until). The journal is --journal DIR (made
with mode 0750 if missing; its group may read it), else journal in the state directory under
systemd ($STATE_DIRECTORY/journal), else $XDG_STATE_HOME/zorvane, else ~/.local/state/zorvane. When that
default directory cannot be made (HOME not writable), the service runs without a journal and
says so; a --journal DIR that cannot be used ends it with exit code 1, as does a journal in use
by another service. --no-journal: entries are kept only in flight. Its segment files are
bounded by --journal-max-bytes (default 256MiB) and --journal-max-age (none by default): the
oldest segment goes first. A SIGKILL of the service loses no accepted entry whatever --fsync
says; a power loss may take what came since the last fsync: interval (default) fsyncs every
--fsync-interval-ms, always before each delivery, never leaves it to the kernel. A torn or
damaged tail (a crash while writing) is cut off when the journal is opened, with one log line.
On Windows the default is %LOCALAPPDATA%\zorvane, and the journal's folder gets the ACL it
inherits (the modes are POSIX's): who may read it is what that ACL allows.
An entry the journal cannot write (a full disk) is still delivered live and numbered; its number
is never given again, and durable clients that did not get it live are told by LOGD-GAP.

Durable clients (--durable NAME, a shell pattern, repeatable): the service keeps a position in
the journal directory for each client name that matches. Registering under such a name again,
a client first receives every journal entry after the last one it acknowledged, then the live
ones, in order, nothing missing, nothing twice (but what a kill of the service kept from being
recorded). Each registration begins with a LOGTYPE_EVENT notice LOGD-RESUME ("journal=ID
next=N"); entries dropped by the journal's bound meanwhile are told by a notice LOGD-GAP
("journal=ID first=A last=B missing=N"); heartbeats come as notices LOGD-HEARTBEAT. Notices
have the MRI mri://zorvane-logd/notice and no number. A durable name belongs to the user that
first registered it; another user is refused.

Controller errors: entries of the types LOGTYPE_ORE, LOGTYPE_MRE, LOGTYPE_PE and LOGTYPE_MORPE
(not LOGTYPE_WAR, not LOGTYPE_EVENT) are also queued, oldest first; when the queue is full the
oldest error is dropped for the new one. getNextControllerError answers false, leaving its
argument untouched, when the queue is empty.

signalServer: the service delivers a heartbeat to every client, a LOGTYPE_EVENT entry with the
error code "LOGD-HEARTBEAT" whose error message gives the service's counts.

JSON form of an entry (one line each):
  {"timestamp": "2026-12-23T10:32:45.123456Z", "type": "LOGTYPE_PE", "error_code": "PE-5012",
   "error_mri": "mri://engine/fuser", "error_message": "Fuser temperature out of range",
   "job_attributes": {"media_width": 210000, "media_height": 297000, "media_weight": 80,
     "media_name": "A4 plain", "is_duplex": true, "output_mri": "mri://output/tray1",
     "staple": "top-left", "fold": "", "punch": "", "media_type": "plain",
     "media_color": "white", "media_punch_count": 0, "media_cyclicity": 1,
     "is_tab_inclusive_media": false, "is_insert_media": false,
     "media_feed_direction": "LEF"}}
  timestamp, type and error_code are required; error_mri, error_message and job_attributes
  may be left out (or null) when absent; a job_attributes field that is left out is 0, false
  or empty. Unknown field names are refused.

Log: one line per event on standard error, with the time, the level (error, warning, info)
and the message; reports of the libraries among them (with their function, file and line only
with --verbose). When standard error is the journal (JOURNAL_STREAM), each line opens with its
syslog priority instead (<3> error, <4> warning, <6> info) and the journal keeps the time.

Configuration: --config FILE (default @CONFIG@, read when it exists) holds
options by their long names, one "name = value" line each ("generate = 5", "verbose = true",
"# ..." a comment); an option on the command line wins over the file. An unknown name or a
bad value in the file is refused as on the command line.

Reload (SIGHUP, systemctl reload): the command line and the file are read again. What changes
at once: --generate's rate, --error-queue (the oldest errors beyond a smaller bound are
dropped and counted), --verbose. Every other option (the source, --client-queue,
--wait-clients, --ipc-dir, --metrics-listen, --metrics-file) is logged as taking effect only
at a restart. A file that cannot be read or holds a bad value is logged, and the settings stay
as they were. Under systemd, RELOADING=1 and then READY=1 are sent around it.

Status and metrics: under systemd, a STATUS= line ("2 clients, 5.0 entries/s, 0 dropped,
3 errors queued") every second, and WATCHDOG=1 every second (at half of WatchdogSec= when
that is shorter). The counters (zorvane_logd_entries_accepted_total, ..._delivered_total,
..._dropped_total, zorvane_logd_clients, ...) are served over HTTP with --metrics-listen (a loopback address
127.0.0.1:9464, [::1]:9464, or the absolute path of a Unix socket; GET /metrics; OpenMetrics
when asked for, else Prometheus' text format; at most 4 scrapes at once, 5 seconds each, 8 KiB
of request), and written to --metrics-file every 5 seconds and at the end (Prometheus' text
format, through a temporary file renamed over it: for node_exporter's textfile collector,
name it *.prom). Both are off by default.

Readiness: with --ready-fd N, the line "READY=1" is written to descriptor N once the service
is published, and N is closed; when it cannot be published, N is closed without a line. A
script waits for that instead of polling for the socket:
  mkfifo ready; zorvane-logd --generate 5 --ready-fd 3 3>ready & read -r state <ready
Under systemd (Type=notify, NOTIFY_SOCKET set), READY=1 and, when it stops, STOPPING=1 are
sent to the notify socket.

Exit codes: 0 stopped by SIGINT or SIGTERM; 1 wrong arguments, the replay file cannot be
opened, the metrics cannot be served, or the service cannot be published in the socket directory (another service runs
there, or the directory is refused; the log says why).
The socket directory is --ipc-dir, else VYR_IPC_DIR, else the runtime's default.)";

// The log, set up once the options are read; reports of the libraries reach it through the sink.
tools::LogWriter* logWriter = nullptr;

// Uses logWriter unchecked, so no call may come before main has set it; the argument errors that
// main finds earlier go to standard error with fprintf instead.
void Log(tools::LogLevel level, const std::string& text) { logWriter->Write(level, text); }
void LogInfo(const std::string& text) { Log(tools::LogLevel::Info, text); }

// Writes the libraries' reports as log lines, and tells whether one came while the service was
// being published: the publication failed then (another service runs in that directory, or
// the directory cannot be used).
class LogdSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    logWriter->WriteRecord(record);
    // Publishing gives no result, so a report that comes between Publishing(true) and
    // Publishing(false) is taken as its failure, whichever thread it comes from. failed_ is not
    // cleared again: one such report is enough for main to give up.
    if (record.kind == vyr::diagnostics::Kind::Report && publishing_.load()) failed_.store(true);
  }
  void Publishing(bool on) { publishing_.store(on); }
  bool PublishFailed() const { return failed_.load(); }

 private:
  std::atomic<bool> publishing_{false};
  std::atomic<bool> failed_{false};
};

// Each option is one line here and one field of Options.
struct Options {
  // Exactly one of replay and rate must be set once the options are settled. Both are optional so
  // that "not given" can be told from any value; main and Reload refuse none or both.
  std::optional<std::string> replay;
  std::optional<double> rate;
  std::uint64_t waitClients = 0;
  std::uint64_t clientQueue = 10000;
  std::uint64_t clientWindow = 32;
  std::uint64_t errorQueue = 1000;
  std::string ipcDir;
  // -1 stands for no descriptor given.
  int readyFd = -1;
  bool verbose = false;
  std::string metricsListen;
  std::string metricsFile;
  std::string journal;
  bool noJournal = false;
  // 256 shifted by 20 bits is 268435456 bytes, or 256 MiB.
  std::uint64_t journalMaxBytes = 256ull << 20;
  std::string journalMaxAge;
  std::string fsync = "interval";
  // With a journal open this also bounds how long main's loop sleeps, because the same loop does
  // the syncing.
  std::uint64_t fsyncIntervalMs = 1000;
  std::vector<std::string> durable;
};

// The configuration file read when --config is not given (and only when it exists).
constexpr const char* kDefaultConfig = VYR_TOOLS_SYSCONFDIR "/zorvane/logd.conf";

// `reloading`: the options are read again at a reload, where the ready descriptor is closed
// already and is not checked. `commandLineOnly`: --config is taken but not read, to tell what
// the command line alone gives.
void DefineOptions(CLI::App& app, Options& o, bool reloading = false,
                   bool commandLineOnly = false) {
  app.description(kDescription);
  // Built once, since the options are defined anew at the start, in SourceWins and at each reload.
  // The 8 is the length of "@CONFIG@"; if the marker were gone from kFooter, find would give npos
  // and replace would throw std::out_of_range.
  static const std::string footer = [] {
    std::string text = kFooter;
    text.replace(text.find("@CONFIG@"), 8, kDefaultConfig);
    return text;
  }();
  app.footer(footer);
  // The option must still be known here, or a command line with --config would fail to parse. Its
  // value goes to a static string because the app keeps a reference to the target after this
  // function has returned.
  if (commandLineOnly) {
    static std::string unread;
    app.add_option("--config", unread);
  } else {
    app.set_config("--config", kDefaultConfig,
                   "read options from FILE (name = value lines); the command line wins")
        ->type_name("FILE");
    // A name in the file that is no option is an error, as on the command line.
    app.allow_config_extras(CLI::config_extras_mode::error);
  }
  auto* replay =
      app.add_option("-r,--replay", o.replay, "replay FILE of JSON lines (-: standard input)")
          ->type_name("FILE");
  auto* generate =
      app.add_option("-g,--generate", o.rate, "make RATE plausible entries a second")
          ->type_name("RATE")
          ->check(CLI::Validator(
              [](std::string& text) -> std::string {
                const auto rate = tools::ParseRate(text);
                // RunSource divides by the rate to get the time between two entries, so a zero
                // must not get through; at the upper bound of 1e6 that time is 1 microsecond.
                if (!rate || *rate > 1e6) {
                  return "\"" + text +
                         "\" is not a rate (entries a second, above 0, at most 1000000)";
                }
                return {};
              },
              ""));
  // Both on the command line are refused; a source there wins over the file's (SourceWins).
  if (commandLineOnly) replay->excludes(generate);
  app.add_option("-w,--wait-clients", o.waitClients,
                 "start the source once N clients are registered (default 0)")
      ->type_name("N")
      ->check(tools::CountAtLeast(0));
  app.add_option("--client-queue", o.clientQueue,
                 "entries that may wait for one client (default 10000)")
      ->type_name("N")
      ->check(tools::CountAtLeast(1));
  app.add_option("--client-window", o.clientWindow,
                 "entries on their way to one client at once (default 32)")
      ->type_name("N")
      ->check(CLI::Range(static_cast<std::uint64_t>(1), static_cast<std::uint64_t>(4096)));
  // 0 is allowed here, unlike for the client queue: ErrorQueue then refuses each error and counts
  // it as dropped.
  app.add_option("--error-queue", o.errorQueue, "controller errors kept (default 1000)")
      ->type_name("N")
      ->check(tools::CountAtLeast(0));
  app.add_option("--ipc-dir", o.ipcDir, "the socket directory (instead of VYR_IPC_DIR)")
      ->type_name("DIR");
  app.add_option("--ready-fd", o.readyFd,
                 "write READY=1 to descriptor N once published, then close it")
      ->type_name("N")
      ->check(CLI::Validator(
          [reloading](std::string& text) -> std::string {
            const auto fd = tools::ParseCount(text);
            // The upper bound has to be tested before the cast below, which could otherwise turn a
            // large number into another descriptor.
            if (!fd || *fd > static_cast<std::uint64_t>(INT_MAX)) {
              return "\"" + text + "\" is not a descriptor number";
            }
            return reloading ? std::string() : tools::CheckReadyFd(static_cast<int>(*fd));
          },
          ""));
  auto* journal = app.add_option("--journal", o.journal, "the journal directory (see below)")
                      ->type_name("DIR");
  app.add_flag("--no-journal", o.noJournal, "keep entries only in flight")->excludes(journal);
  // With false, AsSizeValue reads KB like KiB, in steps of 1024, so 256MB and 256MiB both give
  // 268435456. The lower bound is not checked here but in main, after the parse.
  app.add_option("--journal-max-bytes", o.journalMaxBytes,
                 "bound of the journal's files (default 256MiB; at least 64KiB)")
      ->transform(CLI::AsSizeValue(false))
      ->type_name("SIZE");
  app.add_option("--journal-max-age", o.journalMaxAge,
                 "drop segments older than this (90s, 15min, 12h, 7d, 2w; default: none)")
      ->type_name("AGE")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            const auto age = tools::ParseDuration(text);
            // A span of zero is refused even though it parses.
            if (!age || age->count() == 0) return "\"" + text + "\" is not a span of time";
            return {};
          },
          ""));
  app.add_option("--fsync", o.fsync, "interval (default), always or never: see below")
      ->type_name("MODE")
      ->check(CLI::IsMember({"interval", "always", "never"}));
  app.add_option("--fsync-interval-ms", o.fsyncIntervalMs, "see --fsync (default 1000)")
      ->type_name("MS")
      ->check(CLI::Range(1, 60000));
  // Each --durable takes exactly one name and the repeats add up: "--durable a --durable b" gives
  // a and b, while in "--durable a b" the b is not taken as a name.
  app.add_option("--durable", o.durable,
                 "keep a position for the clients named so (a shell pattern); repeatable")
      ->type_name("NAME")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_flag("-v,--verbose", o.verbose, "reports with their function, file and line");
  app.add_option("--metrics-listen", o.metricsListen,
                 "serve the counters over HTTP at 127.0.0.1:PORT, [::1]:PORT or a socket path")
      ->type_name("ADDRESS");
  app.add_option("--metrics-file", o.metricsFile,
                 "write the counters to FILE every 5 seconds (for node_exporter)")
      ->type_name("FILE");
  app.set_version_flag("--version", tools::VersionText("zorvane-logd"),
                       "the versions of the program, the library and the protocol");
}

// Runs the source until it ends or `stop` is raised.
// `rate`: entries a second for --generate, which a reload may change.
void RunSource(const Options& options, const std::atomic<double>& rate, int inputFd,
               tools::LogService& service, const tools::StopSignal& stop) {
  // Waits in slices of 100 ms so that a stop is noticed between them. A stop during the wait
  // returns before any entry is accepted.
  if (options.waitClients > 0) {
    LogInfo("waiting for " + tools::Counted(options.waitClients, "client", "clients"));
    while (!service.Clients().WaitForClients(options.waitClients, std::chrono::milliseconds(100))) {
      if (stop.IsRaised()) return;
    }
  }
  if (options.replay) {
    const std::string name = *options.replay == "-" ? "standard input" : *options.replay;
    const auto warn = [](const std::string& text) { Log(tools::LogLevel::Warning, text); };
    const auto fail = [](const std::string& text) { Log(tools::LogLevel::Error, text); };
    tools::LineReader reader(tools::FdReader(inputFd, stop, fail), tools::kMaxLineLength);
    const auto counts = tools::Replay(
        reader, name, [&](zv::LogMessage m) { service.Accept(std::move(m)); }, warn);
    // After a stop the counts would cover only part of the input, so no "done" line is logged.
    // Returning ends only the source thread; main's loop goes on serving.
    if (!stop.IsRaised()) {
      LogInfo("replay of " + name +
              " done: " + tools::Counted(counts.accepted, "entry", "entries") + " accepted, " +
              tools::Counted(counts.skipped, "line", "lines") + " skipped");
    }
    return;
  }
  // Entries are made at the rate, up to 1 ms ahead of it; the clocks are read once per burst of
  // at most kBurst entries, not for each one: the entries of a burst (made within some 30 µs)
  // have its time.
  constexpr int kBurst = 64;
  // Matches the rounding of the wait at the end of the loop, which cuts to whole milliseconds. If
  // 199.6 ms remain, the thread sleeps 199; the 0.6 ms then left is below kAhead, so the next turn
  // makes the entry at once instead of spinning until it is due.
  constexpr auto kAhead = std::chrono::milliseconds(1);
  tools::Generator generator;
  // The time at which the next entry is due. It advances by one period per entry and not from the
  // clock, so entries delayed by a late wake-up are made up for and the average rate holds.
  auto next = std::chrono::steady_clock::now();
  double current = rate.load();
  while (!stop.IsRaised()) {
    const auto now = std::chrono::steady_clock::now();
    if (rate.load() != current) {
      current = rate.load();
      next = now;  // the new rate from now on, without catching up
    }
    // At 5 entries a second the period is 200 ms: one entry is made, next lands 200 ms on, the
    // burst loop ends and the thread sleeps. At 100000 a second it is 10 microseconds: a full
    // burst of 64 covers only 640 microseconds, less than kAhead, so the clock is read again
    // without a sleep.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / current));
    int made = 0;
    const auto at = vyr::iface::datetime::DateTime::Now();
    for (; made < kBurst && next - now < kAhead; ++made) {
      service.Accept(generator.Next(at));
      next += period;
    }
    if (made == kBurst) continue;  // more may be due: the clock again
    // The next entry is kAhead or more ahead of the rate: wait for it.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
    // A burst that ended short of kBurst leaves next at least 1 ms ahead, so the wait is not zero
    // here. Waiting on stop instead of plainly sleeping lets a shutdown cut short the long gaps of
    // a low rate.
    if (wait.count() > 0 && stop.WaitFor(wait)) break;
  }
}

std::string RateText(double rate) {
  char text[32];
  // %g drops trailing zeros and keeps six significant digits: 5.0 becomes "5", 0.5 stays "0.5",
  // and 1000000 becomes "1e+06".
  std::snprintf(text, sizeof text, "%g", rate);
  return text;
}

// The source given on the command line wins over the configuration file's other one, as every
// other option on the command line wins over the file.
void SourceWins(int argc, char** argv, Options& o) {
  // Parses the command line a second time, without the file, into a throwaway Options to see which
  // source was given there. With generate = 5 in the file and --replay x on the command line, o
  // holds both; given holds only replay, so o.rate is cleared. When the command line names no
  // source, o stays as it is.
  Options given;
  CLI::App app("", "zorvane-logd");
  // The first true stands for reloading: it leaves the ready descriptor unchecked, which at a
  // reload is already closed.
  DefineOptions(app, given, true, true);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Error&) {
    // o then keeps both sources, and the callers' test for exactly one source refuses it.
    return;  // both on the command line: refused below as two sources
  }
  if (given.replay) o.rate.reset();
  if (given.rate) o.replay.reset();
}

// Reads the command line and the configuration file again, applies what can change while the
// service runs (into `applied`, the rate, the error queue, the log), and logs what needs a
// restart. A bad file or value changes nothing.
void Reload(int argc, char** argv, const Options& started, Options& applied,
            std::atomic<double>& rate, tools::LogService& service) {
  // Starts from the defaults and not from the running settings, so an option taken out of the file
  // falls back to its default. Everything is parsed and checked before the first setting is
  // applied; that is what makes a refused reload leave all of them alone.
  Options fresh;
  CLI::App app("", "zorvane-logd");
  DefineOptions(app, fresh, true);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    Log(tools::LogLevel::Error,
        std::string("reload: ") + e.what() + "; the settings stay as they were");
    return;
  }
  SourceWins(argc, argv, fresh);
  // Equal means both sources or neither, the same test that main makes at the start.
  if (fresh.replay.has_value() == fresh.rate.has_value()) {
    Log(tools::LogLevel::Error,
        "reload: give one source (replay or generate); the settings stay as they were");
    return;
  }
  int changes = 0;
  // Only logs and counts. These options are compared with started, the values the process really
  // runs with, so the warning comes again at each reload until the old value is back or the
  // service is restarted.
  const auto restart = [&](const char* option, bool changed) {
    if (!changed) return;
    ++changes;
    Log(tools::LogLevel::Warning, std::string("reload: ") + option +
                                      " changed; it takes effect when the service is restarted");
  };
  // A different rate alone is no change of source: for the rate only its presence is compared, and
  // its value is handled below.
  restart("the source (--replay, --generate)",
          fresh.replay != started.replay || fresh.rate.has_value() != started.rate.has_value());
  restart("--client-queue", fresh.clientQueue != started.clientQueue);
  restart("--wait-clients", fresh.waitClients != started.waitClients);
  restart("--ipc-dir", fresh.ipcDir != started.ipcDir);
  restart("--metrics-listen", fresh.metricsListen != started.metricsListen);
  restart("--metrics-file", fresh.metricsFile != started.metricsFile);
  restart("the journal (--journal, --no-journal, its bounds, --fsync)",
          fresh.journal != started.journal || fresh.noJournal != started.noJournal ||
              fresh.journalMaxBytes != started.journalMaxBytes ||
              fresh.journalMaxAge != started.journalMaxAge || fresh.fsync != started.fsync ||
              fresh.fsyncIntervalMs != started.fsyncIntervalMs);
  restart("--durable", fresh.durable != started.durable);
  // Needs a rate on both sides: if the reload switches between replay and generate, one of them
  // has none, and the switch has already been logged as needing a restart. Comparing with applied
  // and not started keeps a second reload of the same file from logging the change again.
  if (fresh.rate && applied.rate && *fresh.rate != *applied.rate) {
    ++changes;
    applied.rate = fresh.rate;
    // The source thread picks this up at its next turn and restarts its pacing from that moment.
    rate.store(*fresh.rate);
    LogInfo("reload: --generate now makes " + RateText(*fresh.rate) + " entries a second");
  }
  if (fresh.errorQueue != applied.errorQueue) {
    ++changes;
    applied.errorQueue = fresh.errorQueue;
    // Dropping starts with the oldest: with 800 errors queued, a change from 1000 to 500 drops
    // 300, and the log line says so. A larger bound drops nothing.
    const auto dropped = service.Errors().SetCapacity(fresh.errorQueue);
    LogInfo("reload: --error-queue now keeps " +
            tools::Counted(fresh.errorQueue, "error", "errors") +
            (dropped > 0 ? " (" + tools::Counted(dropped, "oldest error", "oldest errors") +
                               " dropped)"
                         : std::string()));
  }
  if (fresh.verbose != applied.verbose) {
    ++changes;
    applied.verbose = fresh.verbose;
    logWriter->SetVerbose(fresh.verbose);
    LogInfo(std::string("reload: --verbose now ") + (fresh.verbose ? "on" : "off"));
  }
  if (changes == 0) LogInfo("reload: nothing changed");
}

using tools::Journal;

// Opens the journal the options name into `journal` (none with --no-journal, or when the
// default directory cannot be made); false, logged, when the service must not start.
bool OpenJournal(const Options& options, std::shared_ptr<Journal>& journal) {
  // True with journal left null means the service runs without one; callers have to test the
  // pointer as well as the result.
  if (options.noJournal) {
    LogInfo("no journal (--no-journal): entries are kept only in flight");
    return true;
  }
  tools::JournalSettings settings;
  settings.maxBytes = options.journalMaxBytes;
  if (!options.journalMaxAge.empty()) {
    // The option's check has already put this text through ParseDuration, so the fallback of 0 is
    // not expected to be used; the same goes for the fsync name, which is limited to three words.
    settings.maxAge = tools::ParseDuration(options.journalMaxAge).value_or(std::chrono::seconds(0));
  }
  settings.fsync = tools::FsyncPolicyFromName(options.fsync).value_or(tools::FsyncPolicy::Interval);
  // Decides how strict the start is. Trouble in finding or making the default directory costs only
  // the journal, while a directory the user named is not made here and goes straight to
  // Journal::Open, where a failure ends the start.
  const bool given = !options.journal.empty();
  if (given) {
    settings.dir = options.journal;
  } else {
    const auto dir = tools::DefaultJournalDir();
    if (!dir) {
      Log(tools::LogLevel::Warning, "no journal: no state directory (neither STATE_DIRECTORY, "
                                    "XDG_STATE_HOME nor HOME is set); entries are kept only in "
                                    "flight (give --journal DIR, or --no-journal)");
      return true;
    }
    settings.dir = *dir;
    // The parents come first, and the directory itself is tried only when they succeeded.
    if (!tools::MakeJournalParents(settings.dir) ||
        !tools::fileio::MakeDirectory(settings.dir, 0750)) {
      Log(tools::LogLevel::Warning, "no journal: cannot make " + settings.dir.string() + " (" +
                                        tools::fileio::LastErrorText() +
                                        "); entries are kept only in flight (give --journal "
                                        "DIR, or --no-journal)");
      return true;
    }
  }
  try {
    // A StoreError ends the start for the default directory too: once that could be made, a
    // journal that does not open is no longer passed over.
    journal = Journal::Open(settings, Log);
  } catch (const tools::StoreError& e) {
    Log(tools::LogLevel::Error, std::string("cannot use the journal: ") + e.what());
    return false;
  }
  return true;
}

std::shared_ptr<tools::DurableClients> MakeDurable(const Options& options,
                                                   const std::shared_ptr<Journal>& journal,
                                                   const tools::ClientChannel::Settings& delivery) {
  // Null leaves the service without a durable side, so even names that match a --durable pattern
  // are then registered as ordinary clients. That is also the outcome without a journal, since the
  // durable positions are positions in it; only a warning tells of it.
  if (options.durable.empty()) return nullptr;
  if (!journal) {
    Log(tools::LogLevel::Warning, "--durable: without a journal no client is durable");
    return nullptr;
  }
  return std::make_shared<tools::DurableClients>(journal, options.durable, delivery.window,
                                                 delivery.capacity, Log);
}

}  // namespace

// Settles the options, then sets up in a fixed order: log, input, signals, sink, service, journal,
// metrics, and publishing last, so that no client can register with a half-built service. The
// source then runs on its own thread while this one loops over status, watchdog, sync, metrics
// file and reloads until a stop. Each early return comes before the source thread is created, as
// destroying a joinable std::thread would end the process with std::terminate.
int main(int argc, char** argv) {
  Options options;
  CLI::App app("", "zorvane-logd");
  DefineOptions(app, options);
  // A value means that the program is to end here with that exit code.
  if (const auto exitCode = tools::ParseCommandLine(app, argc, argv)) return *exitCode;
  SourceWins(argc, argv, options);
  if (options.journalMaxBytes < 65536) {
    std::fprintf(stderr, "zorvane-logd: --journal-max-bytes must be at least 64KiB\n");
    return tools::kExitUsage;
  }
  if (options.replay.has_value() == options.rate.has_value()) {
    std::fprintf(stderr,
                 "zorvane-logd: give one source: --replay FILE or --generate RATE (see "
                 "zorvane-logd --help)\n");
    return tools::kExitUsage;
  }
  tools::UseIpcDir(options.ipcDir);
  // Owns the ready descriptor from here on: every way out before Ready closes it untold.
  tools::Readiness readiness(options.readyFd);
  // Static, so that it outlives main's locals: the service, the journal and the durable clients
  // were all given Log, which writes through this object.
  static tools::LogWriter writer("zorvane-logd", tools::LogWriter::StandardErrorIsJournal(),
                                 options.verbose);
  logWriter = &writer;

  // Stays -1 with --generate. The replay file is opened before anything is published, so a wrong
  // path ends the program before any client could register.
  int inputFd = -1;
  if (options.replay) {
    if (*options.replay == "-") {
      inputFd = STDIN_FILENO;
    } else {
#if defined(_WIN32)
      // Handles are not inherited unless asked for; the bytes are read as they are.
      inputFd = open(options.replay->c_str(), O_RDONLY | O_BINARY);
#else
      inputFd = open(options.replay->c_str(), O_RDONLY | O_CLOEXEC);
#endif
      if (inputFd < 0) {
        Log(tools::LogLevel::Error, "cannot open " + *options.replay + ": " + std::strerror(errno));
        return 1;
      }
    }
  }

  tools::StopSignal stop;
  tools::StopSignal::InstallHandlers(stop);
  tools::ReloadSignal reload;
  tools::ReloadSignal::Install(reload);

  // The sink, its wrapper and the scope are declared in this order so that on return they are
  // destroyed in reverse, each before the one it was built on.
  LogdSink sink;
  // A service runs for long: a report that repeats (a call failing in a loop) is written once
  // per interval with its count, as the libraries' default output does.
  vyr::diagnostics::RepeatLimitedSink limited(sink);
  vyr::diagnostics::ScopedSink useSink(limited);
  const std::string where = tools::IpcDirForMessages();

  tools::ClientChannel::Settings delivery;
  delivery.capacity = static_cast<std::size_t>(options.clientQueue);
  delivery.window = static_cast<std::size_t>(options.clientWindow);
  auto service = std::make_shared<tools::LogService>(delivery, options.errorQueue, Log);
  std::shared_ptr<Journal> journal;
  if (!OpenJournal(options, journal)) return 1;
  if (journal) {
    // Runs inside Accept, on the source's thread, for each entry. The lambda shares ownership of
    // the journal, so the journal lives at least as long as the service holds the recorder. If
    // Append gives nothing, the number from Skip goes out with the live entry; if Skip has none
    // either, the result is 0 and Accept passes over the durable clients.
    service->SetRecorder([journal](const zv::LogMessage& message) -> std::uint64_t {
      if (const auto seq = journal->Append(message)) return *seq;
      // Not kept (the journal's log tells why): still numbered, so that a durable client that
      // gets it live knows its number and the others are told of the hole by LOGD-GAP.
      return journal->Skip().value_or(0);
    });
  }
  // Shared by the service, which feeds it, and the loop below, which saves its positions. It must
  // be set before Publish, because the service reads the pointer without a lock.
  const auto durable = MakeDurable(options, journal, delivery);
  if (durable) service->SetDurable(durable);
  std::atomic<std::uint64_t> reloadCount{0};
  // Used by the metrics server as well as by this thread. It refers to reloadCount, which is
  // declared before the server and so outlives it, and is atomic because this thread changes it
  // while scrapes may read it.
  const auto renderMetrics = [service, &reloadCount](tools::MetricsFormat format) {
    return tools::MetricsOf(tools::CountsOf(*service, reloadCount.load())).Render(format);
  };
#if defined(_WIN32)
  if (!options.metricsListen.empty()) {
    Log(tools::LogLevel::Error, "--metrics-listen: not on Windows; use --metrics-file");
    return 1;
  }
#else
  std::unique_ptr<tools::MetricsServer> metricsServer;
  if (!options.metricsListen.empty()) {
    std::string error;
    // Started before publishing, so an address that cannot be served ends the program before any
    // client sees the service.
    metricsServer = tools::MetricsServer::Start(options.metricsListen, renderMetrics, error);
    if (!metricsServer) {
      Log(tools::LogLevel::Error, "--metrics-listen: " + error);
      return 1;
    }
    LogInfo("serving the metrics at " + metricsServer->Where());
  }
#endif
  // The flag has to enclose exactly the Publish call: a report of the libraries outside it is
  // logged but must not count as a failed publication.
  sink.Publishing(true);
  tools::LogService::Publish(service);
  sink.Publishing(false);
  if (sink.PublishFailed()) {
    Log(tools::LogLevel::Error, "cannot serve the Zorvane service in socket directory " + where);
    tools::LogService::Withdraw();
    return 1;
  }
  LogInfo("serving the Zorvane service (socket directory " + where + ")");
  // Only now, after the publication is known to have worked, may a waiting script be told. A
  // failure to tell it is logged and the service carries on.
  if (const std::string error = readiness.Ready(); !error.empty()) {
    Log(tools::LogLevel::Warning, "cannot tell that the service is ready: " + error);
  }

  // With --replay the 1.0 is not used, as RunSource returns before it reads the rate. Atomic
  // because Reload writes it on this thread while the source thread reads it.
  std::atomic<double> rate{options.rate.value_or(1.0)};
  // Captures main's locals by reference, so it has to be joined before main returns.
  std::thread source([&] { RunSource(options, rate, inputFd, *service, stop); });

  // Once a second (more often for a short watchdog): WATCHDOG=1, the STATUS= line, and every
  // kMetricsFileInterval the metrics file.
  constexpr auto kMetricsFileInterval = std::chrono::seconds(5);
  using Clock = std::chrono::steady_clock;
  const auto watchdog = tools::WatchdogInterval();
  auto tick = std::chrono::milliseconds(1000);
  // The loop must wake at least as often as it has to sync: with --fsync-interval-ms 200 the tick
  // becomes 200 ms.
  if (journal) tick = std::min(tick, std::chrono::milliseconds(options.fsyncIntervalMs));
  if (watchdog) {
    // Half the watchdog's interval leaves room for one late turn. An interval of 1 s gives 500 ms,
    // one of 3 s leaves the 1000 ms as they are, and one of 15 ms gives 7, raised to 10 so that
    // the loop does not spin.
    tick = std::max(std::chrono::milliseconds(10),
                    std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 2)));
  }
  const auto writeMetricsFile = [&] {
    if (options.metricsFile.empty()) return;
    const std::string error = tools::WriteFileAtomically(
        options.metricsFile, renderMetrics(tools::MetricsFormat::Prometheus));
    if (!error.empty()) Log(tools::LogLevel::Warning, "--metrics-file: " + error);
  };
  // A notify socket that fails is logged once, not at every tick, until it works again.
  std::string notifyFailure;
  // Remembers the last result, and an empty string means it worked. For the sequence fail, fail,
  // success, fail, the first and the last failure are logged.
  const auto tell = [&notifyFailure](const std::string& state) {
    const std::string error = tools::Notify(state);
    if (!error.empty() && notifyFailure.empty()) Log(tools::LogLevel::Warning, error);
    notifyFailure = error;
  };
  // Reload writes to this copy and not to options, because the source thread reads options through
  // a reference at the same time. It also keeps options as the record of what the service was
  // started with.
  Options applied = options;
  std::uint64_t lastAccepted = 0;
  // The rate of a STATUS= line is over the second before it, so the first comes a second in.
  auto lastStatus = Clock::now();
  auto nextStatus = lastStatus + std::chrono::seconds(1);
  // Already due, so the first metrics file is written in the first turn and not after five
  // seconds.
  auto nextMetricsFile = lastStatus;
  const bool notifying = tools::NotifySocketGiven();
  const auto syncEvery = std::chrono::milliseconds(options.fsyncIntervalMs);
  auto nextSync = lastStatus + syncEvery;
  for (;;) {
    const auto now = Clock::now();
    if (notifying && now >= nextStatus) {
      const auto counts = tools::CountsOf(*service, reloadCount.load());
      const double seconds = std::chrono::duration<double>(now - lastStatus).count();
      // Divides by the time really passed, since a turn may come late: 10 entries over 1.25 s are
      // shown as 8.0 a second and not as 10. The test for zero guards the division.
      const double perSecond =
          seconds > 0 ? static_cast<double>(counts.accepted - lastAccepted) / seconds : 0.0;
      tell("STATUS=" + tools::StatusLine(counts, perSecond));
      lastAccepted = counts.accepted;
      lastStatus = now;
      // Counted from now and not from the last due time, so a long pause is not followed by a
      // burst of status lines.
      nextStatus = now + std::chrono::seconds(1);
    }
    // Sent by the loop itself on each turn, so if a sync or a reload hangs, the messages stop and
    // systemd notices.
    if (watchdog) tell("WATCHDOG=1");
    if (now >= nextSync) {
      // What the fsync policy lets wait is synced now, and the durable positions saved.
      if (journal) journal->Sync();
      if (durable) durable->Save();
      nextSync = now + syncEvery;
    }
    if (now >= nextMetricsFile) {
      writeMetricsFile();
      nextMetricsFile = now + kMetricsFileInterval;
    }
    // Sleeps for at most one tick, and a stop or a reload request ends the wait early. All
    // periodic work above therefore happens with the precision of a tick.
    const auto woken = reload.Wait(stop, tick);
    if (woken == tools::ReloadSignal::Woken::Stop) break;
    if (woken == tools::ReloadSignal::Woken::Reload && reload.Take()) {
      // systemd takes the service as reloading until the next READY=1, and the time line lets it
      // match the answer to its request. READY=1 is therefore sent below even when Reload refused
      // the new settings and kept the old ones.
      tell("RELOADING=1\n" + tools::MonotonicUsecLine());
      LogInfo("reloading the settings");
      Reload(argc, argv, options, applied, rate, *service);
      // Counts refused reloads as well, as Reload does not tell its outcome.
      ++reloadCount;
      tell("READY=1");
    }
  }

  LogInfo("stopping");
  if (const std::string error = readiness.Stopping(); !error.empty()) {
    Log(tools::LogLevel::Warning, "cannot tell that the service stops: " + error);
  }
  // The loop ends only on a stop, which RunSource checks too, so the thread comes to an end. It
  // must be joined before Shutdown: afterwards no Accept can add entries to the queues being
  // emptied, and nothing reads inputFd when it is closed.
  source.join();
  // Leaves out -1 (nothing opened) and 0 (standard input, which was not opened here).
  if (inputFd > STDIN_FILENO) close(inputFd);
  // What was accepted reaches the clients before the service is withdrawn, which ends their
  // connections.
  const bool clean = service->Clients().Shutdown(std::chrono::seconds(3));
  tools::LogService::Withdraw();
#if !defined(_WIN32)
  metricsServer.reset();
#endif
  // Written after Shutdown so that the last file holds the final delivered and dropped counts.
  writeMetricsFile();
  // Comes after the deliveries have ended, so that acknowledgements received during Shutdown are
  // saved too, and before the journal is closed.
  if (durable) durable->Save();
  if (journal) journal->Close();
  LogInfo("stopped: " + service->Summary());
  if (!clean) {
    // A client that does not answer still has entries in flight, whose completions may come
    // while the libraries are torn down; ending the process without that teardown is the safe
    // way out.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
