// zorvane-logd: a Zorvane service that hands the entries of a log source to every monitor
// client that registers with it. The usage text below says what it does.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "args.h"
#include "fdreader.h"
#include "linereader.h"
#include "logservice.h"
#include "replay.h"
#include "stopsignal.h"
#include "vyr/diagnostics/sink.h"

namespace {

namespace zv = vyr::iface::zorvane;
namespace tools = vyr::tools;

constexpr const char* kUsage = R"(usage: zorvane-logd (--replay FILE | --generate RATE) [options]

A Zorvane service: publishes itself, delivers every entry of its source to each registered
monitor client, and keeps the controller errors for getNextControllerError. SIGINT or SIGTERM
withdraws the service and ends the program with exit code 0.

Source (one of):
  --replay FILE       one LogMessage per line as JSON ("-": standard input); see below.
                      A line that is not an entry is skipped with a message naming its line
                      number and the reason (blank lines are passed over); a line longer
                      than 1 MiB (1048576 bytes) is measured and skipped without being kept
                      in memory. After the last line the service goes on serving until it
                      is stopped.
  --generate RATE     plausible entries of every type, RATE per second (for example 5 or 0.5),
                      until stopped.

Options:
  --wait-clients N    start the source only once N monitor clients are registered (default 0)
  --client-queue N    entries that may wait for one client (default 10000, at least 1)
  --error-queue N     controller errors kept for getNextControllerError (default 1000)
  --help              this text

Delivery: each client has a worker thread of its own and a bounded queue. A slow or dead client
never holds up the others; when its queue is full, further entries for it are dropped and
counted, and the start and end of each such stretch is logged. A client whose connection is
lost is dropped, with what it received and missed logged. When the service stops, the clients
get up to 3 seconds in all to receive what is queued for them; what is left then is counted as
dropped.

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

The runtime's socket directory is taken from the environment (VYR_IPC_DIR). When the service
cannot be published there (another service runs in it), zorvane-logd says so and exits with 1.
Log lines go to standard error, reports of the libraries among them.
)";

std::mutex logMutex;

void Log(const std::string& text) {
  std::lock_guard lock(logMutex);
  std::fprintf(stderr, "zorvane-logd: %s\n", text.c_str());
  std::fflush(stderr);
}

// Writes the libraries' reports as log lines, and tells whether one came while the service was
// being published: the publication failed then (another service runs in that directory, or
// the directory cannot be used).
class LogdSink final : public vyr::diagnostics::Sink {
 public:
  void Write(const vyr::diagnostics::Record& record) override {
    if (record.kind != vyr::diagnostics::Kind::Report) return;
    Log(record.component + " report in " + record.function + ": " +
        vyr::diagnostics::EscapeForLine(record.text));
    if (publishing_.load()) failed_.store(true);
  }
  void Publishing(bool on) { publishing_.store(on); }
  bool PublishFailed() const { return failed_.load(); }

 private:
  std::atomic<bool> publishing_{false};
  std::atomic<bool> failed_{false};
};

[[noreturn]] void UsageError(const std::string& text) {
  std::fprintf(stderr, "zorvane-logd: %s\n(see zorvane-logd --help)\n", text.c_str());
  std::exit(1);
}

struct Options {
  std::optional<std::string> replay;
  std::optional<double> rate;
  std::uint64_t waitClients = 0;
  std::uint64_t clientQueue = 10000;
  std::uint64_t errorQueue = 1000;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    auto count = [&](std::uint64_t minimum) {
      const auto text = value();
      const auto n = tools::ParseCount(text);
      if (!n || *n < minimum) UsageError(arg + ": \"" + text + "\" is not a count");
      return *n;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (arg == "--replay") {
      options.replay = value();
    } else if (arg == "--generate") {
      const auto text = value();
      options.rate = tools::ParseRate(text);
      if (!options.rate || *options.rate > 1e6) {
        UsageError("--generate: \"" + text + "\" is not a rate (entries per second, above 0)");
      }
    } else if (arg == "--wait-clients") {
      options.waitClients = count(0);
    } else if (arg == "--client-queue") {
      options.clientQueue = count(1);
    } else if (arg == "--error-queue") {
      options.errorQueue = count(0);
    } else {
      UsageError("unknown argument \"" + arg + "\"");
    }
  }
  if (options.replay.has_value() == options.rate.has_value()) {
    UsageError("give one source: --replay FILE or --generate RATE");
  }
  return options;
}

// Runs the source until it ends or `stop` is raised.
void RunSource(const Options& options, int inputFd, tools::LogService& service,
               const tools::StopSignal& stop) {
  if (options.waitClients > 0) {
    Log("waiting for " + std::to_string(options.waitClients) + " clients");
    while (!service.Clients().WaitForClients(options.waitClients, std::chrono::milliseconds(100))) {
      if (stop.IsRaised()) return;
    }
  }
  if (options.replay) {
    const std::string name = *options.replay == "-" ? "standard input" : *options.replay;
    tools::LineReader reader(tools::FdReader(inputFd, stop, Log), tools::kMaxLineLength);
    const auto counts = tools::Replay(
        reader, name, [&](zv::LogMessage m) { service.Accept(std::move(m)); }, Log);
    if (!stop.IsRaised()) {
      Log("replay of " + name + " done: " + std::to_string(counts.accepted) +
          " entries accepted, " + std::to_string(counts.skipped) + " lines skipped");
    }
    return;
  }
  tools::Generator generator;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / *options.rate));
  auto next = std::chrono::steady_clock::now();
  while (!stop.IsRaised()) {
    service.Accept(generator.Next());
    next += interval;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (wait.count() > 0 && stop.WaitFor(wait)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);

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
        Log("cannot open " + *options.replay + ": " + std::strerror(errno));
        return 1;
      }
    }
  }

  tools::StopSignal stop;
  tools::StopSignal::InstallHandlers(stop);

  LogdSink sink;
  vyr::diagnostics::ScopedSink useSink(sink);
  const char* dir = std::getenv("VYR_IPC_DIR");
  const std::string where = dir && *dir ? dir : "the runtime's default";

  auto service = std::make_shared<tools::LogService>(options.clientQueue, options.errorQueue, Log);
  sink.Publishing(true);
  tools::LogService::Publish(service);
  sink.Publishing(false);
  if (sink.PublishFailed()) {
    Log("cannot serve the Zorvane service in socket directory " + where);
    tools::LogService::Withdraw();
    return 1;
  }
  Log("serving the Zorvane service (socket directory " + where + ")");

  std::thread source([&] { RunSource(options, inputFd, *service, stop); });
  while (!stop.WaitFor(std::chrono::hours(1))) {
  }

  Log("stopping");
  source.join();
  if (inputFd > STDIN_FILENO) close(inputFd);
  // What was accepted reaches the clients before the service is withdrawn, which ends their
  // connections.
  const bool clean = service->Clients().Shutdown(std::chrono::seconds(3));
  tools::LogService::Withdraw();
  Log("stopped: " + service->Summary());
  if (!clean) {
    // A worker is still inside a call to a client that does not answer; ending the process
    // without running the libraries' teardown under it is the safe way out.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
