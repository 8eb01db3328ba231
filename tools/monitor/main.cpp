// zorvane-monitor: a client of the Zorvane service that prints the log entries the service
// delivers to it, or the controller errors it has queued. The help text below says what it
// does.
#if !defined(_WIN32)
#include <poll.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commandline.h"
#include "connectfailure.h"
#include "entryprinter.h"
#include "fileio.h"
#include "journal.h"
#include "lineoutput.h"
#include "linequeue.h"
#include "stopsignal.h"
#include "textescape.h"
#include "timepoint.h"
#include "version.h"
#include "vyr/diagnostics/sink.h"
#include "vyr/iface/datetime/datetime.h"
#include "vyr/iface/zorvane/zorvane.h"
#include "vyr/iface/zorvane/zorvaneproxy.h"
#include "vyr/proglibs/ipc2/connectionhandler.h"
#include "words.h"

namespace {

namespace zv = vyr::iface::zorvane;
namespace tools = vyr::tools;

// These values are printed for the user under "Exit codes" in kFooter, so a change here needs the
// same change there. Success is a plain 0 and wrong arguments give tools::kExitUsage.
constexpr int kExitNoService = 2;
constexpr int kExitServiceGone = 3;
constexpr int kExitOutputFailed = 4;
constexpr int kExitBadAnswer = 5;
constexpr int kExitNoJournal = 6;

// How long the lines still queued for the output may take to leave after a signal or the
// service's end: a reader that reads nothing must not keep the monitor from ending.
constexpr std::chrono::seconds kDrainAfterStop{2};

constexpr const char* kDescription =
    "Connects to the Zorvane service, registers as a monitor client and prints every log entry\n"
    "the service delivers, one per line, until Ctrl-C (exit code 0) or --count entries; with\n"
    "--errors it prints the controller errors the service has queued instead; with -n, --since\n"
    "or --until it prints entries of the service's journal (its history) instead.\n";

// The raw string ends at the first closing parenthesis followed by a double quote, so the text
// must not hold that pair. DefineOptions replaces the @SYSTEM@ mark; without it the find there
// gives npos and the replace throws.
constexpr const char* kFooter = R"(Output modes (--output):
  short   the default: the time, the type without LOGTYPE_, the code and the message, then
          the MRI in parentheses and the job attributes that are set, when present. Coloured
          by type when standard output is a terminal (off with --no-color, NO_COLOR or
          TERM=dumb).
  record  the record's own text form (LogMessage; timestamp=...; type=...; ...)
  json    one line of JSON, the form zorvane-logd --replay reads (--json is the same)
No field is ever cut. In the short and record forms, control characters are escaped (\n,
\x1b, ..., also the C1 controls and bytes that are not UTF-8), so that an entry stays one line
and cannot drive the terminal; JSON texts that are not UTF-8 get U+FFFD.

Filters: --type takes names with or without LOGTYPE_, in any case, comma-separated
(-t PE,MORPE -t war); --code takes shell patterns (PE-5*, MRE-44?0); a pattern that
cannot match as written ('[' without ']', a '\' at its end) is refused (exit code 1). An entry is printed when
its type is one of the types and its code matches one of the patterns. Filters apply before
printing and counting: --count 3 --type PE ends after 3 PE entries. They do not go with
--errors, which takes every error it reads out of the service's queue: the errors a filter
passed over would be lost.

--signal: entries before the service's heartbeat (LOGD-HEARTBEAT) are passed over, and the
heartbeat is printed whatever the filters say: --signal --count 1 prints just the heartbeat.

--errors does not register: it calls getNextControllerError until it answers false (or
--count errors were printed), then exits; with --signal, signalServer is called first. It
takes the next error only once the previous one is written (to a pipe: once the reader has
read it), so that a closed pipe loses at most the one in flight.

History, in the manner of journalctl: -n N prints the last N entries of the service's
journal (all of them when there are fewer), --since and --until those from and up to a time
(by the entries' timestamps), then the monitor exits; they go together, and the filters apply
(-n 5 --type PE: the last 5 PE entries). Times are UTC: 2026-12-23T10:32:45Z, "2026-12-23
10:32", 2026-12-23 (its midnight), now, today, yesterday, tomorrow, or a span before or after
now: -1h, -30min, -2d, +1h. -f (--follow) prints the last entries (-n, default 10), then each
new one as the service writes it, by sequence number: nothing missed or repeated, also across a
restart of the service, until Ctrl-C (exit code 0) or --count. The journal's files are read directly (the journal's group may
read them): --journal DIR, else the service's default ($STATE_DIRECTORY/journal,
$XDG_STATE_HOME/zorvane or ~/.local/state/zorvane; on Windows %LOCALAPPDATA%\zorvane), else
that of the packaged service, /var/lib/zorvane/journal, when there is none of this user.

Exit codes:
  0  done: --count reached, --errors drained, Ctrl-C, SIGTERM or SIGHUP
  1  wrong arguments
  2  the service cannot be reached; the line says why (no service runs there, the socket
     directory is refused, the service refused us, the system gave no descriptor)
  3  the service went away
  4  the output cannot be written (a closed pipe, a full disk); the line says why
  5  the service sent an answer that cannot be read
  6  the journal cannot be read (none there, or not readable by this user); the line says why
A service of another version is shown as a warning, and the monitor goes on.

Which service: --user (the default) reaches this user's own: the socket directory is
--ipc-dir, else VYR_IPC_DIR, else the runtime's default ($XDG_RUNTIME_DIR/vyr-ipc). --system
reaches the packaged system service: @SYSTEM@ names its directory and the account it
runs as (dir = /run/zorvane, service-users = zorvane), which is looked up at connect; the file
is refused when others than root may change it.)";

// Messages go to standard error, so that standard output carries nothing but the printed entries.
// The text is shown as it comes: a caller that passes on foreign text escapes it first.
void Say(const std::string& text) {
  std::fprintf(stderr, "zorvane-monitor: %s\n", text.c_str());
  std::fflush(stderr);
}

// Shows the reports of the libraries in the monitor's own words: a version difference as a
// warning at once; any other report is kept while connecting (it tells why a connection
// failed), and shown at once afterwards.
class MonitorSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    if (record.kind != vyr::diagnostics::Kind::Report) return;
    const auto text = tools::EscapeForTerminal(record.text);
    // Held through Say as well, so that reports from several threads come out one after the other
    // and none slips into held_ after Connected() has emptied it.
    std::lock_guard lock(mutex_);
    // The match is on the library's wording. If that phrase changed, a version difference would be
    // treated as any other report: held while connecting instead of shown at once.
    if (record.text.find("version differs") != std::string::npos) {
      Say("warning: " + text);
    } else if (connecting_) {
      held_.push_back(text);
    } else {
      Say(text);
    }
  }

  // Ends the connecting phase; gives the reports held during it.
  std::vector<std::string> Connected() {
    std::lock_guard lock(mutex_);
    connecting_ = false;
    // With connecting_ already false under the same lock, Write adds nothing more to held_, so
    // leaving it moved-from does no harm.
    return std::move(held_);
  }

 private:
  std::mutex mutex_;
  bool connecting_ = true;         // guarded by mutex_
  std::vector<std::string> held_;  // guarded by mutex_
};

// DefineOptions binds the command line's options to these members by reference, so the object must
// stay in place until the parsing is over. The initial values are what holds when an option is
// absent.
struct Options {
  std::string name;
  std::string output = "short";
  bool json = false;
  bool noColor = false;
  std::vector<std::string> types;
  std::vector<std::string> codes;
  // Empty means no limit.
  std::optional<std::uint64_t> count;
  bool signal = false;
  bool errors = false;
  std::string ipcDir;
  bool system = false;
  bool user = false;
  bool verbose = false;
  // Empty and 0 differ: -n 0 still asks for the journal, and with --follow it prints none of the
  // old entries, only the new ones.
  std::optional<std::uint64_t> lines;
  std::string since;
  std::string until;
  std::string journal;
  bool follow = false;
};

// The settings file of the packaged service: its socket directory and its account by name.
constexpr const char* kSystemSettings = VYR_TOOLS_SYSCONFDIR "/zorvane/ipc.conf";

void DefineOptions(CLI::App& app, Options& o) {
  app.description(kDescription);
  // Static, so the settings path is put into the text once, on the first call.
  static const std::string footer = [] {
    std::string text = kFooter;
    // 8 is the length of "@SYSTEM@".
    text.replace(text.find("@SYSTEM@"), 8, kSystemSettings);
    return text;
  }();
  app.footer(footer);
  app.add_option("--name", o.name, "register under NAME (default zorvane-monitor-PID)")
      ->type_name("NAME");
  app.add_option("-o,--output", o.output, "short (the default), record or json")
      ->type_name("MODE")
      ->check(CLI::IsMember({"short", "record", "json"}));
  app.add_flag("-j,--json", o.json, "the same as --output json");
  app.add_flag("--no-color", o.noColor, "no colour, also on a terminal (or NO_COLOR set)");
  // Each -t takes exactly one argument, so a word after it is not swallowed as a second value, and
  // repeated options add up instead of replacing each other. A comma-separated list stays one
  // string here; Run hands it to the filter's AddTypes.
  app.add_option("-t,--type", o.types, "only these types (PE,MORPE or LOGTYPE_PE); repeatable")
      ->type_name("TYPES")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("-c,--code", o.codes, "only codes matching this pattern (PE-5*); repeatable")
      ->type_name("GLOB")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->allow_extra_args(false);
  app.add_option("--count", o.count, "exit (code 0) after N entries (--errors: N errors)")
      ->type_name("N")
      ->check(tools::CountAtLeast(1));
  // Checks only that the text can be parsed; an empty string returned means accepted. The `now` of
  // 0 is enough, because it changes the resulting value but not whether there is one. PrintHistory
  // parses the text again with the real time.
  const auto timeCheck = CLI::Validator(
      [](std::string& text) -> std::string {
        if (!tools::ParseTimePoint(text, 0)) {
          return "\"" + text + "\" is not a time (2026-12-23T10:32:45Z, today, -1h, ...)";
        }
        return {};
      },
      "");
  app.add_option("-n,--lines", o.lines, "print the last N entries of the journal, then exit")
      ->type_name("N")
      ->check(tools::CountAtLeast(0));
  app.add_option("-S,--since", o.since, "print the journal's entries from TIME on, then exit")
      ->type_name("TIME")
      ->check(timeCheck);
  app.add_option("-U,--until", o.until, "print the journal's entries up to TIME, then exit")
      ->type_name("TIME")
      ->check(timeCheck);
  app.add_option("--journal", o.journal, "the journal directory (default: the service's)")
      ->type_name("DIR");
  app.add_flag("-f,--follow", o.follow,
               "print the journal's last entries (-n, default 10), then each new one");
  app.add_flag("-s,--signal", o.signal, "call signalServer; print from its heartbeat on");
  app.add_flag("-e,--errors", o.errors, "print the queued controller errors, then exit");
  auto* ipcDir =
      app.add_option("--ipc-dir", o.ipcDir, "the socket directory (instead of VYR_IPC_DIR)")
          ->type_name("DIR");
  auto* system = app.add_flag("--system", o.system,
                              "the system service (the package's, as its ipc.conf names it)");
  auto* user = app.add_flag("--user", o.user, "this user's own service (the default)");
  // --system takes its directory from the settings file alone, so neither --user nor --ipc-dir may
  // accompany it. --user and --ipc-dir do go together.
  system->excludes(user)->excludes(ipcDir);
  app.add_flag("-v,--verbose", o.verbose, "when no service is reached: the runtime's reports too");
  app.set_version_flag("--version", tools::VersionText("zorvane-monitor"),
                       "the versions of the program, the library and the protocol");
}

std::shared_ptr<vyr::proglibs::ipc2::ConnectionHandler> HandlerOf(
    const std::shared_ptr<zv::IZorvane>& service) {
  // A service that is not a ZorvaneProxy has no handler to give. Run then sets no disconnect
  // callback, and `gone` stays false.
  if (const auto proxy = std::dynamic_pointer_cast<zv::ZorvaneProxy>(service)) {
    return proxy->GetConnectionHandler();
  }
  return nullptr;
}

bool WantsColour(const Options& options, tools::OutputMode mode) {
  // Only the short form is ever coloured: escape sequences would spoil the record and json forms
  // for programs that read them.
  if (mode != tools::OutputMode::Short || options.noColor) return false;
  const char* noColor = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not count.
  if (noColor && *noColor) return false;
  // A terminal that says it cannot do more than print (TERM=dumb: an editor's shell buffer, a
  // logging serial line) gets no escape sequences.
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string(term) == "dumb") return false;
  return isatty(STDOUT_FILENO) == 1;
}

// A call to the service; an answer that cannot be read (the binding raises DecodeError, or
// anything else) is said in one line, and the program ends with kExitBadAnswer.
template <typename Call>
bool CallService(const char* what, Call&& call, int& exitCode) {
  // exitCode is written only on failure, so callers start it at 0 and return it when this gives
  // false. What the call yields leaves through the variables its lambda captures, such as `have`
  // in PrintErrors.
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    Say(std::string("the service's answer to ") + what +
        " cannot be read: " + tools::EscapeForTerminal(e.what()));
  }
  exitCode = kExitBadAnswer;
  return false;
}

int OutputFailed(const tools::LineOutput& out, std::uint64_t printed, const char* what) {
  // `what` only chooses the noun. It is compared as a std::string because == on two C strings
  // would compare their addresses.
  Say("cannot write the output (" + out.Error() + "); stopped after " +
      (what == std::string("errors") ? tools::Counted(printed, "error", "errors")
                                     : tools::Counted(printed, "entry", "entries")));
  return kExitOutputFailed;
}

int PrintErrors(const Options& options, zv::IZorvane& service, tools::EntryPrinter& printer,
                tools::LineOutput& out, const tools::StopSignal& stop,
                const std::atomic<bool>& gone) {
  int exitCode = 0;
  // With --errors there is no registration, so signalServer is called from here, before the first
  // error is taken.
  if (options.signal && !CallService(
                            "signalServer", [&] { service.signalServer(); }, exitCode)) {
    return exitCode;
  }
  // Done() is asked before the next error is fetched, since fetching removes it from the service's
  // queue. With --count 3 the loop ends after the third error and the fourth stays in the service.
  while (!stop.IsRaised() && !gone.load() && !printer.Done()) {
    zv::LogMessage message;
    bool have = false;
    if (!CallService(
            "getNextControllerError", [&] { have = service.getNextControllerError(message); },
            exitCode)) {
      return exitCode;
    }
    if (!have) break;
    if (printer.Print(message) == tools::EntryPrinter::Result::Failed ||
        !out.WaitUntilTaken(stop)) {
      return OutputFailed(out, printer.Printed(), "errors");
    }
  }
  // Tested ahead of the normal ending because a lost connection also raises `stop`. A signal alone
  // leaves `gone` false and ends with 0, as a drained queue does.
  if (gone.load()) {
    Say("the service went away after " + tools::Counted(printer.Printed(), "error", "errors"));
    return kExitServiceGone;
  }
  Say(tools::Counted(printer.Printed(), "error", "errors") + " taken from the service's queue");
  return 0;
}

// Waits until `stop` or `ended` is raised or the reader of standard output goes away.
void WaitForEnd(const tools::StopSignal& stop, const tools::StopSignal& ended,
                tools::LineOutput& out) {
#if defined(_WIN32)
  // An output pipe cannot be waited on for its reader's end: it is looked at every 100 ms.
  while (!stop.WaitFor(std::chrono::milliseconds(100)) && !ended.IsRaised()) {
    if (out.ReaderGone()) return;
  }
#else
  for (;;) {
    // Built afresh on each turn, so revents start at 0. The output is watched with no events asked
    // for: poll still reports an error or hang-up there, whereas asking for POLLOUT would wake it
    // at once for as long as the pipe has room.
    pollfd fds[3] = {{stop.Fd(), POLLIN, 0}, {ended.Fd(), POLLIN, 0}, {out.Fd(), 0, 0}};
    // A signal that interrupts poll is no error: the revents are still 0, IsRaised() tells whether
    // the signal meant the end, and otherwise the wait goes on.
    if (poll(fds, 3, -1) < 0 && errno != EINTR) return;
    if (stop.IsRaised() || ended.IsRaised() || fds[0].revents || fds[1].revents) return;
    if (fds[2].revents && out.ReaderGone()) return;
  }
#endif
}

// Prints the history the options ask for from the journal's files.
int PrintHistory(const Options& options, tools::EntryPrinter& printer, tools::LineOutput& out,
                 const tools::StopSignal& stop) {
  // A directory given with --journal is taken as it is. Otherwise the presence of a file `id`
  // decides between the user's own journal and the packaged service's.
  std::filesystem::path dir = options.journal;
  if (dir.empty()) {
    const auto own = tools::DefaultJournalDir();
    // With the error_code form of exists, a directory that may not be looked into counts as having
    // no journal. The throwing form would leave this function and end in main as kExitNoService.
    std::error_code error;
    // The packaged service's (none on Windows).
    const auto systemHome = tools::fileio::SystemStateHome();
    const std::filesystem::path system =
        systemHome ? *systemHome / "zorvane" / "journal" : std::filesystem::path();
    if (own && std::filesystem::exists(*own / "id", error)) {
      dir = *own;
    } else if (!system.empty() && std::filesystem::exists(system / "id", error)) {
      dir = system;
    } else if (own) {
      // Neither place has an `id`: the user's own directory is still chosen, and reading it below
      // decides what is reported.
      dir = *own;
    } else {
      Say("no journal: give --journal DIR (neither STATE_DIRECTORY, XDG_STATE_HOME nor HOME is "
          "set)");
      return kExitNoJournal;
    }
  }
  // Taken once, so that both limits are measured from the same instant: --since -2h --until -1h
  // gives exactly the hour from now - 7200 s to now - 3600 s.
  const auto now = vyr::iface::datetime::DateTime::Now().Microseconds();
  const bool bySince = !options.since.empty();
  const bool byUntil = !options.until.empty();
  // The fallback 0 is not reached for a given time, since the option's check has already parsed
  // the same text. Without --since the 0 is never compared, because bySince guards it.
  const std::int64_t since = bySince ? tools::ParseTimePoint(options.since, now).value_or(0) : 0;
  const std::int64_t until = byUntil ? tools::ParseTimePoint(options.until, now).value_or(0) : 0;
  std::vector<tools::JournalEntry> entries;
  tools::JournalReader::Follow follow;
  // How many of the last entries: -n, or 10 with --follow (as journalctl), else every one.
  const bool limited = options.lines.has_value() || options.follow;
  // The 10 matters only with --follow; without -n and --follow, `limited` is false and this number
  // is not used.
  const std::uint64_t lines = options.lines.value_or(10);
  try {
    const tools::JournalReader reader(dir);
    // Reading just the last N is right only when nothing is passed over. For -n 5 --type PE the
    // last five entries may hold a single PE, so the whole journal is read and the surplus is cut
    // after filtering.
    const bool everyEntry = !bySince && !byUntil && printer.PassesAll();
    entries = everyEntry && limited ? reader.ReadLast(lines) : reader.ReadFrom(0);
    follow.id = reader.Id();
    // Following goes on after the newest entry now, whatever was printed of the history.
    const auto newest = entries.empty() ? reader.ReadLast(1) : std::vector<tools::JournalEntry>();
    // This is the number of the first entry not yet seen: after a newest seq of 41 following
    // starts at 42, and in an empty journal at 0.
    follow.next = !entries.empty() ? entries.back().seq + 1
                                   : (newest.empty() ? 0 : newest.back().seq + 1);
  } catch (const std::exception& e) {
    Say(std::string("cannot read the journal: ") + tools::EscapeForTerminal(e.what()));
    return kExitNoJournal;
  }
  // These point into `entries`, which must not be changed or moved from until the printing is
  // over.
  std::vector<const zv::LogMessage*> chosen;
  for (const auto& entry : entries) {
    const auto at = entry.message.getTimestamp().Microseconds();
    // Both limits are inclusive: an entry stamped exactly `since` or `until` is printed.
    if ((bySince && at < since) || (byUntil && at > until)) continue;
    if (!printer.Passes(entry.message)) continue;
    chosen.push_back(&entry.message);
  }
  // Drops the oldest: of 12 chosen entries with a limit of 10, the first 2 go. The size test also
  // keeps the subtraction inside the vector.
  if (limited && chosen.size() > lines) {
    chosen.erase(chosen.begin(), chosen.end() - static_cast<std::ptrdiff_t>(lines));
  }
  for (const auto* message : chosen) {
    const auto result = printer.Print(*message);
    if (result == tools::EntryPrinter::Result::Failed) {
      return OutputFailed(out, printer.Printed(), "entries");
    }
    // The printer needs no more, as when --count is reached; this ends the program even with
    // --follow, before any following starts.
    if (result == tools::EntryPrinter::Result::Ended) return 0;
  }
  // Asked again after the loop, which may have printed nothing, so that neither a 0 nor the
  // following comes after an output failure.
  if (out.Failed()) return OutputFailed(out, printer.Printed(), "entries");
  if (!options.follow) return 0;
  // Following: the journal's files as they grow, by sequence number, so that a restart of the
  // service (it goes on in the same journal) loses and repeats nothing.
  bool saidGone = false;
  // The wait is also the polling interval: new entries are looked for every 200 ms, and a raised
  // `stop` ends the loop with exit code 0.
  while (!stop.WaitFor(std::chrono::milliseconds(200))) {
    std::vector<tools::JournalEntry> fresh;
    // Copied before ReadNew, which gets `follow` to update; comparing the two ids afterwards shows
    // that the journal was replaced.
    const std::string id = follow.id;
    try {
      fresh = tools::JournalReader::ReadNew(dir, follow);
      saidGone = false;
    } catch (const std::exception& e) {
      // Said once per outage, not every 200 ms; the next successful read clears saidGone, so a
      // later outage is announced again.
      if (!saidGone) Say(std::string("cannot read the journal (waiting for it): ") + e.what());
      saidGone = true;
      continue;
    }
    if (follow.id != id) Say("the journal is a new one (id " + follow.id + "): from its start");
    for (const auto& entry : fresh) {
      const auto at = entry.message.getTimestamp().Microseconds();
      // There is no test of `until`, because Run refuses --until together with --follow.
      if ((bySince && at < since) || !printer.Passes(entry.message)) continue;
      const auto result = printer.Print(entry.message);
      if (result == tools::EntryPrinter::Result::Failed) {
        return OutputFailed(out, printer.Printed(), "entries");
      }
      if (result == tools::EntryPrinter::Result::Ended) return 0;
    }
  }
  return 0;
}

}  // namespace

// Checks the options and prepares the environment first, then takes one of three ways: the
// journal's files without any connection, the queued errors fetched one by one, or a registration
// whose deliveries arrive on the runtime's threads while this one waits for an end.
static int Run(int argc, char** argv) {
  Options options;
  // The process id keeps the default names of monitors running side by side apart. It is set
  // before parsing, so --name replaces it.
  options.name = "zorvane-monitor-" + std::to_string(static_cast<long long>(getpid()));
  CLI::App app("", "zorvane-monitor");
  DefineOptions(app, options);
  if (const auto exitCode = tools::ParseCommandLine(app, argc, argv)) return *exitCode;

  tools::EntryPrinter::Settings settings;
  // --json wins over --output. The result of OutputModeFromName is used unchecked because the
  // option's check admits only the three known names, and the default is one of them.
  settings.mode =
      options.json ? tools::OutputMode::Json : *tools::OutputModeFromName(options.output);
  settings.colour = WantsColour(options, settings.mode);
  settings.count = options.count;
  // --errors prints no deliveries, so there is no heartbeat to wait for; there --signal only makes
  // PrintErrors call signalServer.
  settings.heartbeatFirst = options.signal && !options.errors;
  try {
    for (const auto& list : options.types) settings.filter.AddTypes(list);
  } catch (const std::invalid_argument& e) {
    Say(std::string("--type: ") + e.what() + " (see zorvane-monitor --help)");
    return tools::kExitUsage;
  }
  try {
    for (const auto& pattern : options.codes) settings.filter.AddCodePattern(pattern);
  } catch (const std::invalid_argument& e) {
    Say(std::string("--code: ") + tools::EscapeForTerminal(e.what()) +
        " (see zorvane-monitor --help)");
    return tools::kExitUsage;
  }
  // Must follow the two loops above, which fill the filter it asks.
  if (options.errors && !settings.filter.PassesAll()) {
    Say("--type and --code do not go with --errors: the errors passed over would be taken out "
        "of the service's queue and lost (see zorvane-monitor --help)");
    return tools::kExitUsage;
  }
  // --system: the service's directory and account come from the package's settings file only;
  // --user (the default) leaves the settings file out.
#if defined(_WIN32)
  if (options.system) {
    Say("--system: there is no system service on Windows; give its directory with --ipc-dir "
        "and its account with VYR_IPC_SERVICE_SIDS");
    return tools::kExitUsage;
  }
  // On Windows an empty value removes the variable.
  _putenv_s("VYR_IPC_CONFIG", "");
#else
  // The environment is changed here, before connecting and before the printing thread starts,
  // since setenv and unsetenv must not run while another thread reads the environment.
  if (options.system) {
    unsetenv("VYR_IPC_DIR");
    setenv("VYR_IPC_CONFIG", kSystemSettings, 1);
  } else {
    unsetenv("VYR_IPC_CONFIG");
  }
#endif
  // `lines` is tested for being given, not for its value, so -n 0 counts as history too.
  const bool history =
      options.lines || !options.since.empty() || !options.until.empty() || options.follow;
  if (history && (options.errors || options.signal)) {
    Say("-n, --since, --until and --follow read the journal; they do not go with --errors or "
        "--signal (see zorvane-monitor --help)");
    return tools::kExitUsage;
  }
  if (options.follow && !options.until.empty()) {
    Say("--follow does not go with --until (see zorvane-monitor --help)");
    return tools::kExitUsage;
  }
  if (history) {
    static tools::LineOutput historyOut(STDOUT_FILENO);
    tools::StopSignal historyStop;
    tools::StopSignal::InstallHandlers(historyStop);
    // No callback is needed: PrintHistory prints on this thread and sees the end in the result of
    // Print. The lines go straight to the output, without a LineQueue.
    tools::EntryPrinter printer(historyOut, std::move(settings), nullptr);
    return PrintHistory(options, printer, historyOut, historyStop);
  }
  tools::UseIpcDir(options.ipcDir);

  // Declared before useSink, and so destroyed after it: the sink still exists when its
  // registration ends. Both precede the connecting, whose reports tell why it failed.
  MonitorSink sink;
  vyr::diagnostics::ScopedSink useSink(sink);
  // Shared with the callbacks, which the runtime may still run while the program ends.
  const auto stop = std::make_shared<tools::StopSignal>();
  // Installed before connecting, so that a signal arriving meanwhile is remembered in `stop` and
  // ends the later wait at once.
  tools::StopSignal::InstallHandlers(*stop);
  // Lives as long as the process: a delivery may still be printing while main returns.
  static tools::LineOutput out(STDOUT_FILENO);

  zv::ConnectResult connected;
  try {
    connected = zv::IZorvane::ConnectWithReason();
  } catch (const std::exception& e) {
    // `connected` keeps its initial state without a service, so the run goes on to the branch
    // below and ends with kExitNoService.
    Say(std::string("connecting failed: ") + tools::EscapeForTerminal(e.what()));
  }
  const std::shared_ptr<zv::IZorvane> service = connected.service;
  // Called whether or not there is a service: it ends the holding back. After a failure the held
  // reports are shown only with --verbose, after a success always.
  const auto held = sink.Connected();
  if (!service) {
    Say(tools::DescribeConnectFailure(tools::IpcDirForMessages(), connected));
    if (options.verbose) {
      for (const auto& report : held) Say("  " + report);
    }
    return kExitNoService;
  }
  for (const auto& report : held) Say(report);

  const auto handler = HandlerOf(service);
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  if (handler) {
    handler->OnDisconnected([gone, stop] {
      // Stored before the Raise, so that whoever is woken by `stop` already finds `gone` true and
      // can tell the service's end from a signal.
      gone->store(true);
      stop->Raise();
    });
  }

  if (options.errors) {
    // Prints straight to `out`, not through a queue, because an error must be written before the
    // next is taken from the service.
    tools::EntryPrinter printer(out, std::move(settings), nullptr);
    return PrintErrors(options, *service, printer, out, *stop, *gone);
  }

  // Raised when the printer is done (--count) or the output failed; `stop` by a signal or the
  // service's end.
  const auto ended = std::make_shared<tools::StopSignal>();
  // The deliveries' lines leave from the printing thread, many in one write.
  tools::LineQueue queue(out, tools::LineQueue::Settings{}, [ended] { ended->Raise(); });
  // The printer refers to `queue`, a local, while the service may hold the printer for longer.
  // Hence client->Stop() comes before every return below.
  const auto client = std::make_shared<tools::EntryPrinter>(queue, std::move(settings),
                                                            [ended] { ended->Raise(); });
  int exitCode = 0;
  // Registration comes first: a heartbeat sent before it would not reach this client, and --signal
  // would wait for one in vain. If registering fails, signalServer is not called.
  if (!CallService(
          "registerMonitorClient", [&] { service->registerMonitorClient(client, options.name); },
          exitCode) ||
      (options.signal && !CallService(
                             "signalServer", [&] { service->signalServer(); }, exitCode))) {
    client->Stop();
    return exitCode;
  }
  WaitForEnd(*stop, *ended, out);
  client->Stop();
  // What is queued leaves before the program ends: after --count all of it (unless a signal
  // comes first), after a signal or the service's end for a bounded time.
  if (stop->IsRaised()) {
    queue.Finish(nullptr, kDrainAfterStop);
  } else {
    // No time limit here, so a slow reader still gets every counted entry; a signal cuts the wait
    // short.
    queue.Finish(stop.get());
  }
  // An output failure outranks the other endings. The number comes from the queue, because the
  // printer also counts lines that were handed over but never written.
  if (out.Failed()) return OutputFailed(out, queue.Written(), "entries");
  // Asked before `gone`: a service that leaves once --count is reached does not turn the success
  // into an error.
  if (client->Done()) return 0;
  if (gone->load()) {
    Say("the service went away after " + tools::Counted(client->Printed(), "entry", "entries"));
    return kExitServiceGone;
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // What the system refused us before or while connecting (descriptors at their limit,
    // threads or memory): said, with the same exit code as any service that cannot be reached.
    Say("cannot run: " + tools::EscapeForTerminal(e.what()));
    return kExitNoService;
  }
}
